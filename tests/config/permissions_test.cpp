/*
 * Pins the content and order of the built permission manifests against values written out in full.
 * The fixture builds the manifest map once for the whole suite, and its tests only read it, so
 * they can run in any order. They go from counts and the general shape of entries to the
 * exceptions, and follow default group members to the permissions or groups they name. Two
 * standalone tests cover inserting under a key already in use and splitting a permission
 * reference.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>

namespace vaxo {
namespace {

// Holds one manifest map for the whole suite. The test framework makes a new fixture object for
// each test, so the map has to be static to be shared. Tests must not change it, since a change
// would be seen by those that run later.
class Manifests : public testing::Test {
 protected:
  static void SetUpTestSuite() { manifests_ = new ManifestMap(build_manifests()); }
  static void TearDownTestSuite() {
    delete manifests_;
    manifests_ = nullptr;
  }
  // The reference points into the shared map and stays good until the suite is torn down.
  static const PermissionManifest& at(const std::string& key) { return manifests_->at(key); }
  // Position of an identifier in a manifest's stored order; -1 when absent.
  static long position(const std::string& key, const std::string& identifier) {
    // Walks from the first entry and counts the steps. In the updater manifest `allow-check` is 0,
    // `allow-download` is 1 and `allow-download-and-install` is 2.
    const auto& perms = at(key).permissions;
    auto it = perms.find(identifier);
    return it == perms.end() ? -1 : std::distance(perms.begin(), it);
  }
  static ManifestMap* manifests_;
};
ManifestMap* Manifests::manifests_ = nullptr;

// In byte order `_` comes before the lowercase letters, which puts `__app-acl__` first, and a
// shorter name comes before its extensions, as `core` before `core:app`. The comparison with the
// build order takes both end iterators, so a list of another length fails too.
TEST_F(Manifests, NineteenManifestsInByteOrder) {
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : *manifests_) keys.push_back(key);
  const std::vector<std::string> expected = {
      "__app-acl__", "core",      "core:app",     "core:event", "core:image", "core:menu", "core:path",
      "core:resources", "core:tray", "core:webview", "core:window", "deep-link", "dialog", "notification",
      "opener",      "os",        "process",      "shell",      "updater"};
  EXPECT_EQ(keys, expected);
  // Built in the same order they are stored.
  EXPECT_TRUE(std::equal(manifest_build_order().begin(), manifest_build_order().end(), expected.begin(),
                         expected.end()));
}

// Most counts are even because permissions come in allow and deny pairs. The opener has 7: three
// pairs plus `allow-default-urls`, which has no deny twin. `core` has no permissions of its own,
// yet its default group has 9 members, all naming other manifests.
TEST_F(Manifests, PermissionAndDefaultGroupCounts) {
  struct Case {
    const char* key;
    std::size_t permissions;
    int default_members;  // -1: no default group
  } cases[] = {
      {"__app-acl__", 4, -1}, {"core", 0, 9},        {"core:app", 32, 8},      {"core:event", 8, 4},
      {"core:image", 10, 5},  {"core:menu", 44, 22}, {"core:path", 16, 8},     {"core:resources", 2, 1},
      {"core:tray", 24, 12},  {"core:webview", 36, 4}, {"core:window", 158, 28}, {"deep-link", 8, 1},
      {"dialog", 10, 3},      {"notification", 34, 17}, {"opener", 7, 3},       {"os", 16, 7},
      {"process", 4, 2},      {"shell", 10, 1},      {"updater", 8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const PermissionManifest& m = at(c.key);
    EXPECT_EQ(m.permissions.size(), c.permissions);
    // A missing default group is a different state from an empty one, so it has its own marker
    // instead of a count of 0.
    if (c.default_members < 0) {
      EXPECT_FALSE(m.default_group.has_value());
    } else {
      ASSERT_TRUE(m.default_group.has_value());
      EXPECT_EQ(m.default_group->identifier, "default");
      EXPECT_EQ(m.default_group->description, "");
      EXPECT_EQ(m.default_group->members.size(), static_cast<std::size_t>(c.default_members));
    }
    // Every manifest is expected to leave these two unused.
    EXPECT_TRUE(m.named_groups.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
  }
}

// States the rules that hold for all entries, with the exceptions spelled out as conditions. A new
// irregular permission has to be added to those conditions or this test fails.
TEST_F(Manifests, EveryEntryHasTheFixedShape) {
  for (const auto& [key, manifest] : *manifests_) {
    for (const auto& [id, entry] : manifest.permissions) {
      SCOPED_TRACE(key + " " + id);
      EXPECT_EQ(entry.identifier, id);
      EXPECT_FALSE(entry.description.has_value());
      EXPECT_FALSE(entry.platforms.has_value());
      EXPECT_EQ(entry.version, 0u);
      // Only this one entry may carry scope values; all others must leave both scope lists absent,
      // not merely empty.
      const bool scoped = key == "opener" && id == "allow-default-urls";
      EXPECT_EQ(entry.scope.allow.has_value(), scoped);
      EXPECT_FALSE(entry.scope.deny.has_value());
      if (id.starts_with("deny-")) {
        EXPECT_TRUE(entry.commands_allow.empty());
      } else {
        // Any identifier that starts with neither prefix ends up here and fails.
        EXPECT_TRUE(id.starts_with("allow-"));
        EXPECT_TRUE(entry.commands_deny.empty());
      }
      // A plain pair names exactly the command its identifier spells.
      if (key != "__app-acl__" && !scoped && !(key == "dialog" && (id.ends_with("-ask") || id.ends_with("-confirm")))) {
        // Entries whose identifier does not spell their command are left out above, such as the
        // dialog's `allow-ask`, which names `message`. For the rest, the prefix decides which list
        // holds the command.
        const auto& commands = id.starts_with("allow-") ? entry.commands_allow : entry.commands_deny;
        // Stops the test here on failure, because the lines below read `commands[0]`.
        ASSERT_EQ(commands.size(), 1u);
        // Goes from the command back to the identifier: `exe_extension` under an allow entry must
        // give `allow-exe-extension`.
        EXPECT_EQ(id.starts_with("allow-") ? allow_permission_id(commands[0]) : deny_permission_id(commands[0]), id);
        // Every pair is complete.
        EXPECT_TRUE(manifest.permissions.contains(allow_permission_id(commands[0])));
        EXPECT_TRUE(manifest.permissions.contains(deny_permission_id(commands[0])));
      }
    }
  }
}

// The four permissions hold 2, 24, 2 and 1 commands, which makes 29. A new program command must be
// added to this list and to both totals at the end.
TEST_F(Manifests, ProgramPermissionsNameTheTwentyNineCommands) {
  const std::map<std::string, std::vector<std::string>> expected = {
      {"allow-agent-input-notifications", {"agent_notification_permission", "show_agent_input_notification"}},
      {"allow-desktop-command-bridge",
       {"get_environment_id", "get_dev_auth_port", "prepare_desktop_auth_state", "pick_local_files",
        "save_file_with_dialog", "save_binary_file_with_dialog", "open_downloads_folder", "get_local_file_metadata",
        "write_generated_text_attachment", "read_generated_text_attachment", "remove_generated_text_attachment",
        "read_local_file", "read_local_preview_file", "authorized_desktop_file_request", "probe_desktop_file_bridge",
        "get_desktop_os_info", "get_command_stdin_support", "execute_authorized_stream_command",
        "cancel_stream_command", "execute_authorized_pty_create", "execute_authorized_pty_input",
        "execute_authorized_pty_resize", "execute_authorized_pty_kill", "execute_pty_kill"}},
      {"allow-keep-awake-setting", {"get_keep_awake_enabled", "set_keep_awake_enabled"}},
      {"allow-open-vaxo-chat", {"open_vaxo_chat"}},
  };
  const PermissionManifest& app = at("__app-acl__");
  // Comparing the number of distinct names with the plain sum shows that no command is listed
  // twice, within one permission or across two.
  std::set<std::string> distinct;
  std::size_t total = 0;
  // Equal sizes, together with finding each expected identifier below, rule out extra permissions.
  ASSERT_EQ(app.permissions.size(), expected.size());
  for (const auto& [id, commands] : expected) {
    SCOPED_TRACE(id);
    const PermissionEntry& e = app.permissions.at(id);
    EXPECT_EQ(e.commands_allow, commands);  // stored order kept
    EXPECT_TRUE(e.commands_deny.empty());
    distinct.insert(commands.begin(), commands.end());
    total += commands.size();
  }
  EXPECT_EQ(total, 29u);
  EXPECT_EQ(distinct.size(), 29u);
}

// A member that resolves to nothing would grant nothing, so each one is followed to its target. A
// group may name its own `allow-` permissions or the default group of another manifest, and no
// other form.
TEST_F(Manifests, DefaultGroupMembersResolve) {
  for (const auto& [key, manifest] : *manifests_) {
    if (!manifest.default_group) continue;
    for (const std::string& member : manifest.default_group->members) {
      SCOPED_TRACE(key + " -> " + member);
      // A member without a colon belongs to the manifest that lists it, so `allow-check` in the
      // updater resolves to the updater. `core:path:default` resolves to `core:path` and
      // `default`.
      auto [target, identifier] = split_permission_reference(member, key);
      ASSERT_TRUE(manifests_->contains(std::string(target)));
      const PermissionManifest& m = manifests_->at(std::string(target));
      if (target == key) {
        EXPECT_TRUE(m.permissions.contains(std::string(identifier)));
        EXPECT_TRUE(identifier.starts_with("allow-"));
      } else {
        EXPECT_EQ(identifier, "default");
        // The group named here is itself visited by the outer loop, which checks its members in
        // turn.
        EXPECT_TRUE(m.default_group.has_value());
      }
    }
  }
  EXPECT_EQ(at("core").default_group->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  // The framework-version permission stays the third member of the app group.
  EXPECT_EQ(at("core:app").default_group->members[2], allow_permission_id(kFrameworkVersionCommand));
  // Groups keep their given order, not sorted.
  EXPECT_EQ(at("updater").default_group->members,
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  // The last member names no command; it brings in the URL scope values that the opener checks
  // against.
  EXPECT_EQ(at("opener").default_group->members,
            (std::vector<std::string>{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
}

// Picks neighbours where another way of sorting could give a different order. After the shared
// `allow-set-as-window`, `-` is compared with `s` and comes first, and `allow-remove` comes before
// `allow-remove-at` because it is a prefix of it.
TEST_F(Manifests, StoredOrderIsBytewise) {
  struct Case {
    const char* key;
    const char* before;
    const char* after;
  } cases[] = {
      {"core:menu", "allow-set-as-window-menu", "allow-set-as-windows-menu-for-nsapp"},
      {"core:menu", "allow-remove", "allow-remove-at"},
      {"core:window", "allow-set-size", "allow-set-size-constraints"},
      {"core:window", "allow-is-always-on-top", "allow-is-closable"},
      {"core:window", "allow-unminimize", "deny-activity-name"},
      {"core:app", "allow-supports-multiple-windows", "allow-toolkit-version"},
      {"core:app", "allow-toolkit-version", "allow-version"},
      {"updater", "allow-download", "allow-download-and-install"},
      {"notification", "allow-register-action-types", "allow-register-listener"},
      {"notification", "allow-remove-active", "allow-remove-listener"},
      {"dialog", "allow-ask", "allow-confirm"},
      {"dialog", "allow-confirm", "allow-message"},
      {"dialog", "deny-ask", "deny-confirm"},
      {"dialog", "deny-confirm", "deny-message"},
      {"opener", "allow-default-urls", "allow-open-path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + ": " + c.before + " < " + c.after);
    const long a = position(c.key, c.before);
    const long b = position(c.key, c.after);
    // An absent identifier has position -1, which would pass the comparison below as "before", so
    // both must be found first.
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_LT(a, b);
  }
  EXPECT_EQ(at("opener").permissions.begin()->first, "allow-default-urls");
  std::vector<std::string> resources;
  for (const auto& [id, e] : at("core:resources").permissions) resources.push_back(id);
  EXPECT_EQ(resources, (std::vector<std::string>{"allow-close", "deny-close"}));
}

// Covers the entries that the shape test exempts, and some regular ones whose exact commands are
// worth fixing.
TEST_F(Manifests, IrregularPermissions) {
  // Each "-" after the prefix stands for a "_" of the command.
  EXPECT_EQ(at("updater").permissions.at("allow-download-and-install").commands_allow,
            std::vector<std::string>{"download_and_install"});
  EXPECT_EQ(at("os").permissions.at("allow-exe-extension").commands_allow, std::vector<std::string>{"exe_extension"});
  EXPECT_EQ(at("shell").permissions.at("deny-stdin-write").commands_deny, std::vector<std::string>{"stdin_write"});
  // Three allow-permissions of the dialog admit the one command `message`, three deny it.
  for (const char* id : {"allow-ask", "allow-confirm", "allow-message"}) {
    EXPECT_EQ(at("dialog").permissions.at(id).commands_allow, std::vector<std::string>{"message"}) << id;
  }
  for (const char* id : {"deny-ask", "deny-confirm", "deny-message"}) {
    EXPECT_EQ(at("dialog").permissions.at(id).commands_deny, std::vector<std::string>{"message"}) << id;
  }
  // The opener's default URLs: no command, four allowed URL scope values in order.
  const PermissionEntry& urls = at("opener").permissions.at("allow-default-urls");
  // The entry admits no command by itself; it only supplies scope values.
  EXPECT_TRUE(urls.commands_allow.empty());
  EXPECT_TRUE(urls.commands_deny.empty());
  ASSERT_TRUE(urls.scope.allow.has_value());
  std::vector<std::string> dumped;
  // Comparing the serialised text checks the member name, the value and the order of the list
  // together.
  for (const Json& v : *urls.scope.allow) dumped.push_back(v.dump());
  EXPECT_EQ(dumped, (std::vector<std::string>{R"({"url":"mailto:*"})", R"({"url":"tel:*"})", R"({"url":"http://*"})",
                                              R"({"url":"https://*"})"}));
  // A deny permission: empty allow list, absent scope lists and platforms.
  const PermissionEntry& deny_exit = at("core:app").permissions.at("deny-exit");
  EXPECT_TRUE(deny_exit.commands_allow.empty());
  EXPECT_EQ(deny_exit.commands_deny, std::vector<std::string>{"exit"});
  EXPECT_FALSE(deny_exit.scope.allow.has_value());
  EXPECT_FALSE(deny_exit.platforms.has_value());
  // The same identifier in two manifests is two permissions.
  EXPECT_EQ(at("dialog").permissions.at("allow-open").commands_allow, std::vector<std::string>{"open"});
  // Both entries name a command `open`, so an identifier means something only together with its
  // manifest key.
  EXPECT_EQ(at("shell").permissions.at("allow-open").commands_allow, std::vector<std::string>{"open"});
  // Left out of their default groups.
  const auto& opener_default = at("opener").default_group->members;
  // The permission exists in the manifest, as the order test shows, but the default group does not
  // grant it.
  EXPECT_EQ(std::count(opener_default.begin(), opener_default.end(), "allow-open-path"), 0);
  const auto& os_default = at("os").default_group->members;
  EXPECT_EQ(std::count(os_default.begin(), os_default.end(), "allow-hostname"), 0);
}

TEST(ManifestInsert, SecondEntryUnderAnIdentifierReplacesTheFirst) {
  PermissionManifest m;
  // The values follow the member order of PermissionEntry, with the allowed commands third.
  // Reordering those members means changing these two lines.
  PermissionEntry first{"allow-x", std::nullopt, {"one"}, {}, {}, std::nullopt, 0};
  PermissionEntry second{"allow-x", std::nullopt, {"two"}, {}, {}, std::nullopt, 0};
  insert_permission(m, "allow-x", first);
  insert_permission(m, "allow-x", second);
  ASSERT_EQ(m.permissions.size(), 1u);
  EXPECT_EQ(m.permissions.at("allow-x").commands_allow, std::vector<std::string>{"two"});

  ManifestMap map;
  insert_manifest(map, "k", PermissionManifest{});
  // The first manifest under this key is empty and the second has one permission. The final size
  // of 1 therefore shows that the later one replaced it; an insert that kept the first would leave
  // 0.
  insert_manifest(map, "k", m);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.at("k").permissions.size(), 1u);
}

// Splitting `core:path:default` at the first colon would give `core` and `path:default`, which is
// no manifest and permission. The second argument is the manifest to fall back on, and it is
// ignored when the reference has a colon.
TEST(PermissionReference, SplitsAtTheLastColon) {
  EXPECT_EQ(split_permission_reference("core:path:default", "x"), std::make_pair(std::string_view("core:path"), std::string_view("default")));
  EXPECT_EQ(split_permission_reference("deep-link:default", "x"), std::make_pair(std::string_view("deep-link"), std::string_view("default")));
  EXPECT_EQ(split_permission_reference("allow-version", "core:app"), std::make_pair(std::string_view("core:app"), std::string_view("allow-version")));
}

}  // namespace
}  // namespace vaxo
