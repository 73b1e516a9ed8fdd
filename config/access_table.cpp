#include "config/access_table.hpp"

#include <utility>

#include "config/permissions.hpp"
#include "config/service.hpp"
#include "framework/app_config.hpp"
#include "support/fatal.hpp"

namespace vaxo {
namespace {

// The default groups of the framework core and the plugins that the capability
// grants (not the notification plugin's).
constexpr std::string_view kFrameworkGrants[] = {
    "core:default", "deep-link:default", "dialog:default", "opener:default",
    "os:default",   "process:default",   "shell:default",  "updater:default",
};

Json shell_open_scope_value(std::string_view scheme) {
  Json value = Json::object();
  value["path"] = std::string(scheme) + "://**";
  value["scheme"] = std::string(scheme);
  return value;
}

}  // namespace

std::string service_origin_for_access() { return std::string(service_origin()); }

std::string service_pattern() { return service_origin_for_access() + "/*"; }

Capability program_capability() {
  Capability c;
  c.identifier = "default";
  c.windows = {std::string(kMainWindowLabel)};
  c.own_content = true;
  c.remote_urls = {std::string(kLocalDevPattern), service_pattern()};
  // Every permission of the program's own manifest, so no command that one of
  // them allows is left out; then the framework's default groups.
  for (std::string_view id : program_permissions()) c.permissions.emplace_back(id);
  for (std::string_view id : kFrameworkGrants) c.permissions.emplace_back(id);
  // The shell opens web links only.
  c.command_scopes.push_back(CommandScopeGrant{
      "plugin:shell|open",
      ScopeRules{std::vector<Json>{shell_open_scope_value("http"), shell_open_scope_value("https")},
                 std::vector<Json>{}}});
  return c;
}

AccessTable build_access_table() {
  Result<AccessTable> table = resolve_access_table(build_manifests(), program_capability());
  if (!table) {
    fatal_exit("called `Result::unwrap()` on an `Err` value: " + table.error(), 101);
  }
  return std::move(table.value());
}

const AccessTable& access_table() {
  static const AccessTable* table = new AccessTable(build_access_table());
  return *table;
}

Admission admit_ipc_call(std::string_view window_label, std::string_view command_key,
                         std::string_view committed_url) {
  return admit_ipc_call(access_table(), window_label, window_label, command_key, committed_url);
}

}  // namespace vaxo
