#pragma once
// The access-table model: the IPC commands the page may invoke, each with the
// contexts (calling page and window) that admit it, and the scope values that
// reach commands; and how a capability is resolved against the permission
// manifests into such a table. Built once; afterwards only its scope caches
// fill. The program's own table is compiled in (config/access_table.hpp).

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>
#include <vector>

#include "framework/access/patterns.hpp"
#include "framework/access/permission_manifest.hpp"
#include "support/result.hpp"

namespace vaxo {

// The calling page a rule admits: the program's own built-in content, or a
// page that is not own content and whose URL the pattern matches.
struct OwnContent {};
struct RemotePage {
  std::string pattern_text;
  std::shared_ptr<const UrlPattern> pattern;  // shared by every copy of the rule
};
using CallerOrigin = std::variant<OwnContent, RemotePage>;

struct AccessRule {
  CallerOrigin origin;
  std::vector<GlobPattern> window_label_patterns;
  std::vector<GlobPattern> webview_label_patterns;
  std::optional<std::uint64_t> scope_ref;
};

using AccessRules = std::map<std::string, std::vector<AccessRule>>;

// A decoded scope, kept with the type it was decoded into.
struct DecodedScope {
  const std::type_info* type = nullptr;
  std::shared_ptr<const void> value;
};

// One store of the command-scope cache, with its own lock.
struct ScopeStore {
  std::mutex lock;
  std::optional<DecodedScope> decoded;
};

// The global-scope cache: decoded scopes by plugin name, with its own lock.
struct PluginScopeStore {
  std::mutex lock;
  std::map<std::string, DecodedScope, std::less<>> decoded;
};

struct AccessTable {
  AccessRules allow_rules;
  AccessRules deny_rules;
  std::map<std::uint64_t, ScopeRules> scopes_by_key;
  std::map<std::string, ScopeRules, std::less<>> scopes_by_plugin;
  std::map<std::uint64_t, std::shared_ptr<ScopeStore>> scope_cache;
  std::shared_ptr<PluginScopeStore> plugin_scope_cache = std::make_shared<PluginScopeStore>();
  // The program's own commands are admitted only through allow_rules, also
  // when the caller is own content.
  bool own_commands_checked = true;
};

// What a capability grants, before resolution.
struct CommandScopeGrant {
  std::string command_key;  // "plugin:shell|open"
  ScopeRules scope;
};
struct Capability {
  std::string identifier;
  std::vector<std::string> windows;       // label globs
  bool own_content = true;                // admits the built-in content
  std::vector<std::string> remote_urls;   // URL patterns of remote pages
  // References into the manifest map: a bare identifier names a permission of
  // the program's own manifest, "<manifest key>:<identifier>" one of another
  // manifest; a group stands for its members.
  std::vector<std::string> permissions;
  std::vector<CommandScopeGrant> command_scopes;
};

// The table key of `command` of manifest `manifest_key`: the bare name for the
// program's own manifest, "plugin:NAME|command" for every other ("core:app"
// gives NAME "app").
std::string command_key_for(std::string_view manifest_key, std::string_view command);

// Resolves a capability against the manifests. Fails on a reference that names
// no manifest, group or permission, or on a pattern that does not compile.
Result<AccessTable> resolve_access_table(const ManifestMap& manifests, const Capability& capability);

// A plugin's global scope, decoded into `Scope` on first use and cached.
// `decode` takes the plugin's ScopeRules (both lists empty when it has none)
// and returns Result<Scope>. A failed decode is answered
// "error deserializing scope: " + its text and is not cached.
template <class Scope, class Decode>
Result<std::shared_ptr<const Scope>> cached_global_scope(const AccessTable& table, std::string_view plugin,
                                                         Decode&& decode) {
  std::lock_guard<std::mutex> guard(table.plugin_scope_cache->lock);
  auto& decoded = table.plugin_scope_cache->decoded;
  if (auto it = decoded.find(plugin); it != decoded.end() && *it->second.type == typeid(Scope)) {
    return std::static_pointer_cast<const Scope>(it->second.value);
  }
  ScopeRules rules;
  if (auto it = table.scopes_by_plugin.find(plugin); it != table.scopes_by_plugin.end()) rules = it->second;
  Result<Scope> result = decode(rules);
  if (!result) return err("error deserializing scope: " + result.error());
  auto value = std::make_shared<const Scope>(std::move(result.value()));
  decoded.insert_or_assign(std::string(plugin), DecodedScope{&typeid(Scope), value});
  return std::shared_ptr<const Scope>(value);
}

// The command scope stored under `key`, decoded into `Scope` on first use and
// cached. Nullptr when the table holds no scope under that key.
template <class Scope, class Decode>
Result<std::shared_ptr<const Scope>> cached_command_scope(const AccessTable& table, std::uint64_t key,
                                                          Decode&& decode) {
  auto store_it = table.scope_cache.find(key);
  auto rules_it = table.scopes_by_key.find(key);
  if (store_it == table.scope_cache.end() || rules_it == table.scopes_by_key.end()) {
    return std::shared_ptr<const Scope>();
  }
  ScopeStore& store = *store_it->second;
  std::lock_guard<std::mutex> guard(store.lock);
  if (store.decoded && *store.decoded->type == typeid(Scope)) {
    return std::static_pointer_cast<const Scope>(store.decoded->value);
  }
  Result<Scope> result = decode(rules_it->second);
  if (!result) return err("error deserializing scope: " + result.error());
  auto value = std::make_shared<const Scope>(std::move(result.value()));
  store.decoded = DecodedScope{&typeid(Scope), value};
  return std::shared_ptr<const Scope>(value);
}

}  // namespace vaxo
