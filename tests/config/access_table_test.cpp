/*
 * Tests how a capability and the permission manifests resolve into the table that says which
 * command may be called from where. The first tests pin the result of build_access_table: its keys
 * and their order, the origins and window of each rule, the compiled URL patterns and the scopes.
 * The later ones give resolve_access_table hand-made capabilities, to see bad references refused
 * and deny rules and command scopes carried through. Rules and scopes meet through a number: a
 * rule's scope_ref is a key in scopes_by_key.
 */
#include "config/access_table.hpp"

#include <gtest/gtest.h>

#include "config/permissions.hpp"

namespace vaxo {
namespace {

// Spells the key by hand instead of calling command_key_for, so a mistake there cannot slip into
// the expected list as well. For example, group "image" and command "new" give "plugin:image|new".
std::vector<std::string> plugin_keys(const std::string& group, const std::vector<std::string>& commands) {
  std::vector<std::string> keys;
  for (const std::string& c : commands) keys.push_back("plugin:" + group + "|" + c);
  return keys;
}

// The 141 commands the capability admits, in stored order, written out in full.
std::vector<std::string> expected_keys() {
  // The program's own commands carry no "plugin:" prefix. The list is compared element by element,
  // so a new command must go in at its sorted place and not at the end.
  std::vector<std::string> keys = {
      "agent_notification_permission", "authorized_desktop_file_request", "cancel_stream_command",
      "execute_authorized_pty_create", "execute_authorized_pty_input", "execute_authorized_pty_kill",
      "execute_authorized_pty_resize", "execute_authorized_stream_command", "execute_pty_kill",
      "get_command_stdin_support", "get_desktop_os_info", "get_dev_auth_port", "get_environment_id",
      "get_keep_awake_enabled", "get_local_file_metadata", "open_downloads_folder", "open_vaxo_chat",
      "pick_local_files"};
  // Groups and the commands inside them are in byte order too, since they are appended as they
  // stand with no sort afterwards.
  const std::vector<std::pair<std::string, std::vector<std::string>>> groups = {
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", std::string(kFrameworkVersionCommand), "version"}},
      {"deep-link", {"get_current"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
                "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
                "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"opener", {"open_url", "reveal_item_in_dir"}},
      {"os", {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"open"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
                "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable",
                  "is_decorated", "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
                  "is_minimizable", "is_minimized", "is_resizable", "is_visible", "monitor_from_point",
                  "outer_position", "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "theme",
                  "title"}},
  };
  for (const auto& [group, commands] : groups) {
    auto more = plugin_keys(group, commands);
    keys.insert(keys.end(), more.begin(), more.end());
  }
  // These own commands sort after the plugin block: "pick_local_files" comes before "plugin:" and
  // "prepare_desktop_auth_state" after it, as "pi" < "pl" < "pr".
  const std::vector<std::string> tail = {
      "prepare_desktop_auth_state", "probe_desktop_file_bridge", "read_generated_text_attachment", "read_local_file",
      "read_local_preview_file", "remove_generated_text_attachment", "save_binary_file_with_dialog",
      "save_file_with_dialog", "set_keep_awake_enabled", "show_agent_input_notification",
      "write_generated_text_attachment"};
  keys.insert(keys.end(), tail.begin(), tail.end());
  return keys;
}

// Turns each value into its JSON text so that a failed comparison prints readably. An absent list
// and an empty one both give an empty result, so a test that cares about the difference must check
// has_value itself.
std::vector<std::string> dumps(const std::optional<std::vector<Json>>& values) {
  std::vector<std::string> out;
  if (values) {
    for (const Json& v : *values) out.push_back(v.dump());
  }
  return out;
}

TEST(AccessTable, CapabilityExpandsToTheHundredFortyOneKeysInStoredOrder) {
  const AccessTable table = build_access_table();
  std::vector<std::string> keys;
  for (const auto& [key, rules] : table.allow_rules) keys.push_back(key);
  const std::vector<std::string> expected = expected_keys();
  // Checks the handwritten list first: 18 own commands, 112 plugin commands and 11 more own
  // commands make 141. A slip in the list then shows here and not as a mismatch with the table.
  ASSERT_EQ(expected.size(), 141u);
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(table.deny_rules.empty());
  EXPECT_TRUE(table.own_commands_checked);

  // Present as permissions, but granted by no default group the capability names.
  for (const char* absent : {"plugin:window|set_title", "plugin:window|create", "plugin:webview|create_webview_window",
                             "plugin:opener|open_path", "plugin:os|hostname", "plugin:shell|execute",
                             "plugin:notification|notify", "plugin:notification|is_permission_granted",
                             "plugin:app|exit", "plugin:deep-link|register"}) {
    EXPECT_FALSE(table.allow_rules.contains(absent)) << absent;
  }
}

// The position of a rule has a meaning here: 0 is the program's own content, 1 the localhost page
// and 2 the service host. Other tests pick rules by these indexes, so a change of order breaks
// them as well.
TEST(AccessTable, EveryKeyHasTheThreeContextsInTheMainWindowOnly) {
  const AccessTable table = build_access_table();
  const std::string service = std::string("https://") + VAXO_SERVICE_HOST + "/*";
  for (const auto& [key, rules] : table.allow_rules) {
    SCOPED_TRACE(key);
    // The size must be asserted before rules[0] to rules[2] are read, or a short list would be
    // indexed past its end.
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<OwnContent>(rules[0].origin));
    ASSERT_TRUE(std::holds_alternative<RemotePage>(rules[1].origin));
    ASSERT_TRUE(std::holds_alternative<RemotePage>(rules[2].origin));
    EXPECT_EQ(std::get<RemotePage>(rules[1].origin).pattern_text, "http://localhost:*");
    EXPECT_EQ(std::get<RemotePage>(rules[2].origin).pattern_text, service);
    for (const AccessRule& rule : rules) {
      ASSERT_EQ(rule.window_label_patterns.size(), 1u);
      EXPECT_EQ(rule.window_label_patterns[0].text(), "main");
      EXPECT_TRUE(rule.webview_label_patterns.empty());
      // Of all the keys, only this one has a command scope. The 1 is the key under which
      // scopes_by_key holds its allow list; the other rules must carry no reference at all.
      if (key == "plugin:shell|open") {
        EXPECT_EQ(rule.scope_ref, std::optional<std::uint64_t>(1));
      } else {
        EXPECT_FALSE(rule.scope_ref.has_value());
      }
    }
  }
  // The compiled patterns are shared by every copy of a rule.
  EXPECT_EQ(std::get<RemotePage>(table.allow_rules.begin()->second[2].origin).pattern.get(),
            std::get<RemotePage>(table.allow_rules.rbegin()->second[2].origin).pattern.get());
}

TEST(AccessTable, CompiledRemotePatterns) {
  const AccessTable table = build_access_table();
  const auto& rules = table.allow_rules.at("open_vaxo_chat");
  // These references point into the table, so it has to stay alive for the rest of the test.
  const UrlPattern& dev = *std::get<RemotePage>(rules[1].origin).pattern;
  const UrlPattern& svc = *std::get<RemotePage>(rules[2].origin).pattern;
  EXPECT_EQ(dev.protocol(), "http");
  EXPECT_EQ(dev.hostname(), "localhost");
  for (const std::string* part : {&dev.username(), &dev.password(), &dev.port(), &dev.pathname(), &dev.search(),
                                  &dev.hash()}) {
    EXPECT_EQ(*part, "*");
  }
  EXPECT_EQ(svc.protocol(), "https");
  EXPECT_EQ(svc.hostname(), VAXO_SERVICE_HOST);
  EXPECT_EQ(svc.pathname(), "/*");
  for (const std::string* part : {&svc.username(), &svc.password(), &svc.port(), &svc.search(), &svc.hash()}) {
    EXPECT_EQ(*part, "*");
  }
}

// A command scope belongs to one command and is found by number; a global scope belongs to a whole
// plugin and is found by its name. Both must have a deny list that is present though empty, so the
// tests check has_value before they look inside.
TEST(AccessTable, OneCommandScopeAndOneGlobalScope) {
  const AccessTable table = build_access_table();
  ASSERT_EQ(table.scopes_by_key.size(), 1u);
  const ScopeRules& shell = table.scopes_by_key.at(1);
  EXPECT_EQ(dumps(shell.allow), (std::vector<std::string>{R"({"path":"http://**","scheme":"http"})",
                                                          R"({"path":"https://**","scheme":"https"})"}));
  ASSERT_TRUE(shell.deny.has_value());
  EXPECT_TRUE(shell.deny->empty());

  ASSERT_EQ(table.scopes_by_plugin.size(), 1u);
  const ScopeRules& opener = table.scopes_by_plugin.at("opener");
  EXPECT_EQ(dumps(opener.allow), (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})",
                                                           R"({"url":"http://*"})", R"({"url":"https://*"})"}));
  ASSERT_TRUE(opener.deny.has_value());
  EXPECT_TRUE(opener.deny->empty());
  // The program's own commands are filed under this name, and they bring no global scope with
  // them.
  EXPECT_FALSE(table.scopes_by_plugin.contains("__app-acl__"));

  // One empty cache store per command scope; the plugin store starts empty.
  ASSERT_EQ(table.scope_cache.size(), 1u);
  EXPECT_FALSE(table.scope_cache.at(1)->decoded.has_value());
  EXPECT_TRUE(table.plugin_scope_cache->decoded.empty());
}

// Each row spoils one reference: an unknown manifest, an unknown permission without a prefix, an
// unknown permission in a known manifest, a scope for a command that the permissions do not grant,
// and a remote URL with a named group in its path. Resolution must fail as a whole and not drop
// the bad entry.
TEST(AccessTable, ResolutionRefusesReferencesThatNameNothing) {
  const ManifestMap manifests = build_manifests();
  struct Case {
    std::vector<std::string> permissions;
    std::vector<CommandScopeGrant> scopes;
    std::vector<std::string> remote;
    const char* fragment;  // expected in the error text
  } cases[] = {
      {{"nosuch:default"}, {}, {}, "nosuch:default"},
      {{"allow-not-a-permission"}, {}, {}, "allow-not-a-permission"},
      {{"shell:allow-nothing"}, {}, {}, "shell:allow-nothing"},
      {{"core:app:default"}, {CommandScopeGrant{"plugin:shell|open", {}}}, {}, "plugin:shell|open"},
      {{"core:app:default"}, {}, {"http://localhost/:id"}, "http://localhost/:id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    Capability cap;
    cap.windows = {"main"};
    cap.permissions = c.permissions;
    cap.command_scopes = c.scopes;
    cap.remote_urls = c.remote;
    auto table = resolve_access_table(manifests, cap);
    ASSERT_FALSE(table.ok());
    // The error has to quote the offending text. In the last two rows that is not the permission,
    // so a refusal of "core:app:default" would not pass for the expected one.
    EXPECT_NE(table.error().find(c.fragment), std::string::npos) << table.error();
  }
}

// Uses a capability unlike the built-in one, to reach paths that build_access_table does not show:
// a deny permission, and a scope that comes from a permission and not from the capability's
// command_scopes.
TEST(AccessTable, GrantedDenyPermissionsAndCommandScopesReachTheTable) {
  ManifestMap manifests = build_manifests();
  // A scoped permission that names a command brings a command scope to it.
  PermissionEntry scoped{"allow-scoped-open", std::nullopt, {"open"}, {}, ScopeRules{std::vector<Json>{Json("x")}, std::nullopt},
                         std::nullopt, 0};
  // The entry goes into the "shell" manifest under the same name that "shell:allow-scoped-open"
  // refers to below. It must be there before resolution, which refuses unknown names.
  insert_permission(manifests.at("shell"), "allow-scoped-open", scoped);
  Capability cap;
  cap.windows = {"main"};
  cap.remote_urls = {"https://example.test/*"};
  cap.permissions = {"shell:allow-execute", "shell:deny-execute", "shell:allow-scoped-open", "core:app:allow-version"};
  auto table = resolve_access_table(manifests, cap);
  ASSERT_TRUE(table.ok()) << table.error();
  // The capability both allows and denies this command; the deny rule must still be recorded.
  EXPECT_TRUE(table->deny_rules.contains("plugin:shell|execute"));
  EXPECT_TRUE(table->allow_rules.contains("plugin:app|version"));
  const auto& open_rules = table->allow_rules.at("plugin:shell|open");
  // One rule for the program's own content and one for the single remote URL make two, where the
  // built-in capability with its two URLs gives three.
  ASSERT_EQ(open_rules.size(), 2u);
  EXPECT_EQ(open_rules[0].scope_ref, std::optional<std::uint64_t>(1));
  ASSERT_TRUE(table->scopes_by_key.contains(1));
  // The scope value is a JSON string, so its dump keeps the quotes.
  EXPECT_EQ(dumps(table->scopes_by_key.at(1).allow), std::vector<std::string>{"\"x\""});
  EXPECT_TRUE(table->scopes_by_key.at(1).deny.has_value());  // normalised to present and empty
}

// Covers the three forms of a key: the program's own commands stay bare, a "core:" prefix is
// dropped from the plugin name, and other names are used whole, hyphen included.
TEST(AccessTable, CommandKeys) {
  EXPECT_EQ(command_key_for("__app-acl__", "open_vaxo_chat"), "open_vaxo_chat");
  EXPECT_EQ(command_key_for("core:app", "version"), "plugin:app|version");
  EXPECT_EQ(command_key_for("dialog", "message"), "plugin:dialog|message");
  EXPECT_EQ(command_key_for("deep-link", "get_current"), "plugin:deep-link|get_current");
}

}  // namespace
}  // namespace vaxo
