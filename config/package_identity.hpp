#pragma once
// The program's package identity, with its version parsed under Semantic
// Versioning 2.0.0 (support/version.hpp).

#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/version.hpp"

namespace vaxo {

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The version the build gives the program (defined where the build sets it).
extern const std::string_view kVersionText;

// The identity from the product name and the version text; the version text
// must parse.
Result<PackageIdentity> package_identity(std::string_view version_text = kVersionText);

}  // namespace vaxo
