#pragma once
// The records of permission manifests: for the program itself, each part of the
// framework core and each framework plugin, the permissions a capability can
// grant. A permission allows or denies IPC commands of its party by name and
// may carry scope values; a group gathers permissions (or groups of other
// manifests) under one identifier. The program's manifests are compiled in
// (config/permissions.hpp); the access table is resolved from them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json.hpp"

namespace vaxo {

// Scope values of a permission. Absent ("declares no values of that kind") is
// not the same as an empty list.
struct ScopeRules {
  std::optional<std::vector<Json>> allow;
  std::optional<std::vector<Json>> deny;

  bool operator==(const ScopeRules&) const = default;
};

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;  // never absent; may be empty
  std::vector<std::string> commands_deny;   // never absent; may be empty
  ScopeRules scope;
  std::optional<std::vector<std::uint8_t>> platforms;
  std::uint64_t version = 0;  // 0: absent

  bool operator==(const PermissionEntry&) const = default;
};

// A reference is either the identifier of a permission (or group) of the same
// manifest, or "<manifest key>:<identifier>". Manifest keys may contain ':'
// ("core:path"), identifiers never do, so the last ':' splits a reference.
struct PermissionGroup {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // stored order, not sorted

  bool operator==(const PermissionGroup&) const = default;
};

// std::map<std::string, …> orders keys bytewise, a prefix before every longer
// key that begins with it ("-" and "_" before the lowercase letters).
struct PermissionManifest {
  std::optional<PermissionGroup> default_group;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionGroup> named_groups;
  std::optional<Json> global_scope_schema;
};

using ManifestMap = std::map<std::string, PermissionManifest>;

// The program's own manifest key; its commands are keyed by their bare names.
inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// Stores `entry` under `identifier`; an entry already stored there is replaced.
void insert_permission(PermissionManifest& manifest, std::string identifier, PermissionEntry entry);
// Stores `manifest` under `key`; a manifest already stored there is replaced.
void insert_manifest(ManifestMap& map, std::string key, PermissionManifest manifest);

// "allow-" / "deny-" followed by the command's name with each "_" written "-".
std::string allow_permission_id(std::string_view command);
std::string deny_permission_id(std::string_view command);

// Splits a group member reference into (manifest key, identifier). A bare
// identifier refers to `own_manifest`.
std::pair<std::string_view, std::string_view> split_permission_reference(std::string_view reference,
                                                                         std::string_view own_manifest);

}  // namespace vaxo
