#pragma once
// Admission of IPC calls against the access table. Platform-free: the web-view
// layer calls the program's admission check for every call after checking the
// invoke key, and the program's check calls `admit_ipc_call`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/access/access_table.hpp"
#include "framework/access/patterns.hpp"

namespace vaxo {

// Where an admitted call goes. A key "plugin:NAME|COMMAND" goes to the plugin
// NAME with COMMAND alone (up to a further "|"); any other key is one of the
// program's own commands, under its bare name.
struct CommandRoute {
  bool to_plugin = false;
  std::string plugin;   // to_plugin only
  std::string command;  // the plugin's command name, or the program's command key
};
CommandRoute route_command_key(std::string_view key);

// Refusal texts, answered to the page as a JSON string.
std::string not_allowed_by_acl(std::string_view key);          // "Command K not allowed by ACL"
std::string command_not_found(std::string_view name);          // "Command N not found"
std::string plugin_not_found(std::string_view plugin);         // "plugin P not found"

struct Admission {
  // Absent when the call is admitted; else the exact text to reject it with.
  std::optional<std::string> refusal;
  CommandRoute route;
  // Every rule that admitted the call, in stored order. Points into the table,
  // which outlives every call.
  std::vector<const AccessRule*> rules;

  bool admitted() const { return !refusal.has_value(); }
  // The command scopes the admitting rules bring, in order.
  std::vector<std::uint64_t> scope_refs() const;
};

// Admits one call: deny rules first (any label), then allow rules whose origin
// matches the caller and whose window (or webview) label pattern matches. The
// caller is classified from the main frame's committed URL, never from anything
// the message says. An admitted call is routed; page-side calls of the updater
// plugin are answered "Command NAME not found" (installation goes only through
// the Help menu's update flow).
Admission admit_ipc_call(const AccessTable& table, std::string_view window_label, std::string_view webview_label,
                         std::string_view command_key, std::string_view committed_url);

}  // namespace vaxo
