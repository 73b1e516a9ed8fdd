/*
 * Builds the package identity from a version text and fixed names, returning a parse failure as
 * the error.
 */
#include "config/package_identity.hpp"

#include "config/main_window.hpp"

namespace vaxo {

// The extern declaration in the header gives this constexpr external linkage.
constexpr std::string_view kVersionText = VAXO_VERSION;

Result<PackageIdentity> package_identity(std::string_view version_text) {
  auto version = parse_semver(version_text);
  if (!version) return err(version.error());
  PackageIdentity id;
  id.name = std::string(kProductName);
  id.version = std::move(*version);
  id.authors = "vaxo";
  id.description = "Orvane Dazorari Desktop Application";
  id.package_name = "vaxo-security-desktop";
  return id;
}

}  // namespace vaxo
