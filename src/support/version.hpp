#pragma once
// Versions under Semantic Versioning 2.0.0: parsing and precedence.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // build metadata (ignored when ordering)

  // Precedence: numbers, then a release above any of its pre-releases, then the
  // pre-release identifiers one by one (numeric ones numerically and below
  // alphanumeric ones; a shorter list below a longer one it starts).
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
  std::string to_string() const;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]": numbers without leading zeros, identifiers
// of [0-9A-Za-z-], none empty, numeric pre-release identifiers without leading
// zeros.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace vaxo
