/*
 * Builds and splits permission identifiers and stores permissions and manifests in their maps,
 * replacing what a key already held.
 */
#include "framework/access/permission_manifest.hpp"

namespace vaxo {
namespace {

// Only the command is rewritten, not the prefix: "allow-" with "read_file" gives
// "allow-read-file".
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) id.push_back(c == '_' ? '-' : c);
  return id;
}

}  // namespace

// The map key is the identifier argument; entry.identifier is not compared with it.
void insert_permission(PermissionManifest& manifest, std::string identifier, PermissionEntry entry) {
  manifest.permissions.insert_or_assign(std::move(identifier), std::move(entry));
}

void insert_manifest(ManifestMap& map, std::string key, PermissionManifest manifest) {
  map.insert_or_assign(std::move(key), std::move(manifest));
}

std::string allow_permission_id(std::string_view command) { return permission_id("allow-", command); }
std::string deny_permission_id(std::string_view command) { return permission_id("deny-", command); }

std::pair<std::string_view, std::string_view> split_permission_reference(std::string_view reference,
                                                                         std::string_view own_manifest) {
  // "core:path:default" splits into "core:path" and "default". Both views point into the
  // arguments, which must outlive them.
  std::size_t colon = reference.rfind(':');
  if (colon == std::string_view::npos) return {own_manifest, reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

}  // namespace vaxo
