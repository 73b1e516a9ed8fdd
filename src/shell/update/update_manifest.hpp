#pragma once
// The release manifest an update endpoint serves:
//   {"version": "1.2.0", "notes": "…", "pub_date": "2026-01-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}
// "signature" is the Base64 text of the package's whole minisign signature
// file. "notes" and "pub_date" may be left out; the rest must be there.

#include <string>
#include <string_view>

#include "support/build_platform.hpp"
#include "support/result.hpp"
#include "support/version.hpp"

namespace vaxo {

// This build's package, e.g. "linux-x86_64" or "linux-aarch64".
inline constexpr std::string_view kUpdatePlatform = kBuildPlatform;
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

struct UpdateManifest {
  std::string version;  // as the manifest writes it
  SemVer semver;
  std::string notes;
  std::string pub_date;
  std::string url;        // the package for `platform`
  std::string signature;  // Base64 of the signature file
};

// The manifest's entry for `platform`; the error says what is wrong with it.
Result<UpdateManifest> parse_update_manifest(std::string_view body, std::string_view platform = kUpdatePlatform);

}  // namespace vaxo
