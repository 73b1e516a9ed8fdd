/*
 * Resolves a capability into the table that IPC calls are checked against, in stages that depend
 * on each other. Window and URL patterns are compiled into a list of contexts, and permission
 * references are flattened to manifest entries. A first pass over those entries gives their
 * commands the contexts; a second attaches scopes to the rules the first has made. Scopes given by
 * the capability itself follow, and a cache slot is then made for each scope key. The first error
 * ends the work, so no partly filled table is returned.
 */
#include "framework/access/access_table.hpp"

#include <set>
#include <utility>

namespace vaxo {
namespace {

constexpr std::string_view kCorePrefix = "core:";
// References named by the capability start at depth 0, so depth 16 still resolves and 17 fails.
// This limit is also what ends a group that contains itself, because `seen` records permissions
// and not groups.
constexpr std::size_t kMaxGroupDepth = 16;

// `entry` points into the manifest map, so a Granted must not outlive that map.
struct Granted {
  std::string manifest_key;
  const PermissionEntry* entry;
};

// Walks a reference down to the permissions it stands for, in member order.
// A permission reached twice is taken once.
Status collect_permissions(const ManifestMap& manifests, std::string_view reference, std::string_view own_manifest,
                           std::size_t depth, std::set<std::pair<std::string, std::string>>& seen,
                           std::vector<Granted>& out) {
  if (depth > kMaxGroupDepth) return err("permission groups nest too deeply at " + std::string(reference));
  auto [key, identifier] = split_permission_reference(reference, own_manifest);
  auto manifest_it = manifests.find(std::string(key));
  if (manifest_it == manifests.end()) {
    return err("permission " + std::string(reference) + " names no known manifest");
  }
  const PermissionManifest& manifest = manifest_it->second;

  const PermissionGroup* group = nullptr;
  // A default group takes precedence over a named group or permission called "default"; without
  // one, the name is looked up like any other.
  if (identifier == "default" && manifest.default_group) {
    group = &*manifest.default_group;
  } else if (auto it = manifest.named_groups.find(std::string(identifier)); it != manifest.named_groups.end()) {
    group = &it->second;
  }
  if (group != nullptr) {
    for (const std::string& member : group->members) {
      // Members are resolved against `key`, the manifest that holds the group, and not against the
      // manifest from which the group was referenced.
      if (Status s = collect_permissions(manifests, member, key, depth + 1, seen, out); !s) return s;
    }
    return {};
  }

  auto entry_it = manifest.permissions.find(std::string(identifier));
  if (entry_it == manifest.permissions.end()) {
    return err("permission " + std::string(reference) + " is not found in manifest " + std::string(key));
  }
  if (seen.emplace(std::string(key), std::string(identifier)).second) {
    out.push_back(Granted{std::string(key), &entry_it->second});
  }
  return {};
}

// The plugin name under which a manifest's global scope is kept.
std::string scope_owner(std::string_view manifest_key) {
  if (manifest_key.starts_with(kCorePrefix)) return std::string(manifest_key.substr(kCorePrefix.size()));
  return std::string(manifest_key);
}

void append_scope(ScopeRules& into, const ScopeRules& from) {
  if (!into.allow) into.allow.emplace();
  if (!into.deny) into.deny.emplace();
  if (from.allow) into.allow->insert(into.allow->end(), from.allow->begin(), from.allow->end());
  if (from.deny) into.deny->insert(into.deny->end(), from.deny->begin(), from.deny->end());
}

// Gives every context of `key` the command scope `scope_key`. A context that
// already brings a scope is repeated with the new one.
void attach_command_scope(std::vector<AccessRule>& rules, std::uint64_t scope_key) {
  // New rules are gathered apart because inserting into `rules` during the loop would invalidate
  // its iterators. For one context without a scope, attaching key 1 gives [1], and attaching key 2
  // then gives [1, 2].
  std::vector<AccessRule> repeated;
  for (AccessRule& rule : rules) {
    if (!rule.scope_ref) {
      rule.scope_ref = scope_key;
    } else {
      AccessRule copy = rule;
      copy.scope_ref = scope_key;
      repeated.push_back(std::move(copy));
    }
  }
  rules.insert(rules.end(), repeated.begin(), repeated.end());
}

}  // namespace

std::string command_key_for(std::string_view manifest_key, std::string_view command) {
  if (manifest_key == kAppManifestKey) return std::string(command);
  std::string key = "plugin:";
  key += scope_owner(manifest_key);
  key += '|';
  key += command;
  return key;
}

Result<AccessTable> resolve_access_table(const ManifestMap& manifests, const Capability& capability) {
  // The contexts every granted command is admitted in, compiled once.
  std::vector<GlobPattern> windows;
  for (const std::string& text : capability.windows) {
    auto pattern = GlobPattern::compile(text);
    if (!pattern) return err(pattern.error());
    windows.push_back(std::move(pattern.value()));
  }
  std::vector<AccessRule> contexts;
  if (capability.own_content) contexts.push_back(AccessRule{OwnContent{}, windows, {}, std::nullopt});
  for (const std::string& text : capability.remote_urls) {
    auto pattern = UrlPattern::compile(text);
    if (!pattern) return err(pattern.error());
    auto shared = std::make_shared<const UrlPattern>(std::move(pattern.value()));
    contexts.push_back(AccessRule{RemotePage{text, std::move(shared)}, windows, {}, std::nullopt});
  }

  std::vector<Granted> granted;
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& reference : capability.permissions) {
    if (Status s = collect_permissions(manifests, reference, kAppManifestKey, 0, seen, granted); !s) {
      return err(s.error());
    }
  }

  AccessTable table;
  std::uint64_t next_scope_key = 1;
  for (const Granted& g : granted) {
    for (const std::string& command : g.entry->commands_allow) {
      // A command granted by two permissions keeps its first entry; nothing is lost, since both
      // would store the same contexts.
      table.allow_rules.try_emplace(command_key_for(g.manifest_key, command), contexts);
    }
    for (const std::string& command : g.entry->commands_deny) {
      table.deny_rules.try_emplace(command_key_for(g.manifest_key, command), contexts);
    }
  }
  for (const Granted& g : granted) {
    const ScopeRules& scope = g.entry->scope;
    if (!scope.allow && !scope.deny) continue;
    // Only allowed commands count here: a permission that merely denies commands also passes its
    // scope to the plugin.
    if (g.entry->commands_allow.empty()) {
      // A permission that names no command widens its plugin's global scope.
      append_scope(table.scopes_by_plugin[scope_owner(g.manifest_key)], scope);
      continue;
    }
    ScopeRules normalized;
    append_scope(normalized, scope);
    const std::uint64_t scope_key = next_scope_key++;
    table.scopes_by_key.emplace(scope_key, std::move(normalized));
    for (const std::string& command : g.entry->commands_allow) {
      // The first pass has stored this key, so operator[] finds the contexts and does not create
      // an empty rule list.
      attach_command_scope(table.allow_rules[command_key_for(g.manifest_key, command)], scope_key);
    }
  }
  for (const CommandScopeGrant& grant : capability.command_scopes) {
    // Looked up with find, so that a scope alone cannot add a command to the table.
    auto it = table.allow_rules.find(grant.command_key);
    if (it == table.allow_rules.end()) {
      return err("scope given for " + grant.command_key + ", which the capability does not grant");
    }
    ScopeRules normalized;
    append_scope(normalized, grant.scope);
    const std::uint64_t scope_key = next_scope_key++;
    table.scopes_by_key.emplace(scope_key, std::move(normalized));
    attach_command_scope(it->second, scope_key);
  }
  for (const auto& [scope_key, rules] : table.scopes_by_key) {
    // Slots are made now because cached_command_scope takes a const table and returns null for a
    // key without a slot. Later only the slot's contents change, under its own lock.
    table.scope_cache.emplace(scope_key, std::make_shared<ScopeStore>());
  }
  return table;
}

}  // namespace vaxo
