/*
 * Decides whether one IPC call may run and where it goes. admit_ipc_call classifies the caller
 * from the committed URL, lets a matching deny rule end the matter, then gathers the allow rules
 * that fit both origin and label. Only a call with at least one such rule is routed by its key.
 * The result holds pointers into the table, through which scope_refs later reads the scope keys.
 */
#include "framework/access/admission.hpp"

#include <algorithm>

#include "framework/access/access_table.hpp"

namespace vaxo {

// ---- Routing and texts ----

CommandRoute route_command_key(std::string_view key) {
  constexpr std::string_view kPluginPrefix = "plugin:";
  CommandRoute route;
  if (!key.starts_with(kPluginPrefix)) {
    route.command = std::string(key);
    return route;
  }
  std::string_view rest = key.substr(kPluginPrefix.size());
  const std::size_t bar = rest.find('|');
  route.to_plugin = true;
  // Without a bar, find gives npos and substr takes the whole rest, leaving the command empty.
  // With "plugin:shell|open|x" the plugin is "shell" and the command "open".
  route.plugin = std::string(rest.substr(0, bar));
  if (bar != std::string_view::npos) {
    std::string_view command = rest.substr(bar + 1);
    route.command = std::string(command.substr(0, command.find('|')));
  }
  return route;
}

std::string not_allowed_by_acl(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }
std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }
std::string plugin_not_found(std::string_view plugin) { return "plugin " + std::string(plugin) + " not found"; }

// ---- Admission ----

std::vector<std::uint64_t> Admission::scope_refs() const {
  std::vector<std::uint64_t> refs;
  for (const AccessRule* rule : rules) {
    if (rule->scope_ref) refs.push_back(*rule->scope_ref);
  }
  return refs;
}

namespace {

struct Caller {
  bool own_content = false;
  std::optional<UrlParts> url;  // remote pages only; absent when it does not parse
};

Caller classify_caller(std::string_view committed_url) {
  if (is_own_content_url(committed_url)) return Caller{true, std::nullopt};
  return Caller{false, parse_url_parts(committed_url)};
}

bool origin_matches(const CallerOrigin& origin, const Caller& caller) {
  if (std::holds_alternative<OwnContent>(origin)) return caller.own_content;
  // A remote URL that did not parse matches no rule and so ends in refusal. Own content is never
  // tested against URL patterns, however broad they are.
  if (caller.own_content || !caller.url) return false;
  return std::get<RemotePage>(origin).pattern->matches(*caller.url);
}

bool any_label_matches(const std::vector<GlobPattern>& patterns, std::string_view label) {
  // any_of is false for an empty list, so a rule without webview patterns can match by window
  // label only.
  return std::any_of(patterns.begin(), patterns.end(), [label](const GlobPattern& g) { return g.matches(label); });
}

}  // namespace

Admission admit_ipc_call(const AccessTable& table, std::string_view window_label, std::string_view webview_label,
                         std::string_view command_key, std::string_view committed_url) {
  Admission admission;
  const Caller caller = classify_caller(committed_url);
  const std::string key(command_key);

  if (auto denied = table.deny_rules.find(key); denied != table.deny_rules.end()) {
    const bool hit = std::any_of(denied->second.begin(), denied->second.end(),
                                 [&caller](const AccessRule& r) { return origin_matches(r.origin, caller); });
    if (hit) {
      admission.refusal = not_allowed_by_acl(command_key);
      return admission;
    }
  }
  if (auto allowed = table.allow_rules.find(key); allowed != table.allow_rules.end()) {
    for (const AccessRule& rule : allowed->second) {
      if (!origin_matches(rule.origin, caller)) continue;
      if (any_label_matches(rule.webview_label_patterns, webview_label) ||
          any_label_matches(rule.window_label_patterns, window_label)) {
        // The loop goes on after a match because each rule may carry a different scope, and
        // scope_refs has to report them all.
        admission.rules.push_back(&rule);
      }
    }
  }
  if (admission.rules.empty()) {
    admission.refusal = not_allowed_by_acl(command_key);
    return admission;
  }

  admission.route = route_command_key(command_key);
  // The updater installs only through the Help menu's update flow and its
  // gate; the page reaches none of its commands.
  if (admission.route.to_plugin && admission.route.plugin == "updater") {
    admission.refusal = command_not_found(admission.route.command);
    // Without this, scope_refs would still hand out scopes for a refused call. The route stays
    // filled, so callers must test admitted() first.
    admission.rules.clear();
  }
  return admission;
}

}  // namespace vaxo
