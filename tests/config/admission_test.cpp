#include "framework/access/admission.hpp"

#include <gtest/gtest.h>

#include "config/access_table.hpp"
#include "config/permissions.hpp"

namespace vaxo {
namespace {

const std::string kHost = VAXO_SERVICE_HOST;
const std::string kService = "https://" + kHost;

// Which rule of a key's three admitted the call: 0 own content, 1 local
// development server, 2 service origin; -1 refused.
int admitting_rule(const AccessTable& table, const Admission& a, const std::string& key) {
  if (!a.admitted()) return -1;
  EXPECT_EQ(a.rules.size(), 1u);
  const auto& rules = table.allow_rules.at(key);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (&rules[i] == a.rules.front()) return static_cast<int>(i);
  }
  return -2;
}

std::string answer_of(const Admission& a) {
  return a.route.to_plugin ? "to plugin " + a.route.plugin + ": " + a.route.command : "to program: " + a.route.command;
}

TEST(Admission, CallerOriginsAgainstTheThreeContexts) {
  const AccessTable& table = access_table();
  struct Case {
    std::string url;
    int rule;
  } cases[] = {
      // The program's own built-in content.
      {"app://localhost/index.html", 0},
      {"app://localhost/", 0},
      {"app://localhost/index.html?retry=1#top", 0},
      // The local development server: http on localhost, any port, path, query, fragment, user.
      {"http://localhost", 1},
      {"http://localhost/", 1},
      {"http://localhost:3000/", 1},
      {"http://localhost:80/", 1},
      {"http://localhost:3000/deep/path?q=1&r=2#frag", 1},
      {"http://user:secret@localhost:3000/", 1},
      {"http://LOCALHOST:3000/", 1},
      // The service origin over https, on any port.
      {kService, 2},
      {kService + "/", 2},
      {kService + ":8443/app?x=1#y", 2},
      {kService + ":443/", 2},
      // Refused: other hosts, other schemes, look-alikes, tricks with user info.
      {"https://localhost/", -1},
      {"https://localhost:3000/", -1},
      {"http://127.0.0.1:3000/", -1},
      {"http://[::1]:3000/", -1},
      {"http://localhost.:3000/", -1},
      {"http://localhost@evil.test/", -1},
      {"http://localhost\\@evil.test/", -1},
      {"http://localhost:3000@evil.test/", -1},
      {"ws://localhost:3000/", -1},
      {"http://" + kHost + "/", -1},
      {"https://" + kHost + ".evil.test/", -1},
      {"https://evil" + kHost + "/", -1},
      {"https://x." + kHost + "/", -1},
      {kService + "@evil.test/", -1},
      {"https://evil.test/" + kService, -1},
      {"https://evil.test/?u=" + kService + "/", -1},
      // The built-in content is app://localhost only.
      {"http://app.localhost/", -1},
      {"https://app.localhost/index.html", -1},
      {"app://localhost:8080/", -1},
      {"app://evil/", -1},
      {"app://user@localhost/", -1},
      {"app:/localhost/", -1},
      // Not URLs a page could be on.
      {"about:blank", -1},
      {"", -1},
      {"not a url", -1},
      {"http:/localhost/", -1},
      {"http:localhost:3000", -1},
      {"http://localhost:99999/", -1},
      {"file:///index.html", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Admission a = admit_ipc_call(table, "main", "main", "get_environment_id", c.url);
    EXPECT_EQ(admitting_rule(table, a, "get_environment_id"), c.rule);
    if (!a.admitted()) {
      EXPECT_EQ(*a.refusal, "Command get_environment_id not allowed by ACL");
    }
  }
}

TEST(Admission, WindowLabelsAndCommandKeys) {
  const std::string dev = "http://localhost:3000/";
  struct Case {
    std::string label;
    std::string key;
    std::string url;
    std::string answer;  // the refusal text, or where the admitted call goes
  } cases[] = {
      // Only the window labelled "main", exactly.
      {"main", "open_vaxo_chat", dev, "to program: open_vaxo_chat"},
      {"Main", "open_vaxo_chat", dev, "Command open_vaxo_chat not allowed by ACL"},
      {"vaxo-chat", "open_vaxo_chat", dev, "Command open_vaxo_chat not allowed by ACL"},
      {"main2", "get_environment_id", kService + "/", "Command get_environment_id not allowed by ACL"},
      {"", "get_environment_id", kService + "/", "Command get_environment_id not allowed by ACL"},
      {"vaxo-chat", "plugin:window|title", "app://localhost/index.html", "Command plugin:window|title not allowed by ACL"},
      // Listed plugin commands go to their plugin with the command's name alone.
      {"main", "plugin:window|title", dev, "to plugin window: title"},
      {"main", "plugin:app|version", "app://localhost/index.html", "to plugin app: version"},
      {"main", "plugin:deep-link|get_current", kService + "/", "to plugin deep-link: get_current"},
      {"main", "plugin:process|exit", dev, "to plugin process: exit"},
      {"main", "plugin:opener|open_url", dev, "to plugin opener: open_url"},
      // Unlisted keys end "not allowed by ACL", never "not found".
      {"main", "plugin:shell|execute", dev, "Command plugin:shell|execute not allowed by ACL"},
      {"main", "plugin:window|set_title", dev, "Command plugin:window|set_title not allowed by ACL"},
      {"main", "plugin:window|create", dev, "Command plugin:window|create not allowed by ACL"},
      {"main", "plugin:notification|notify", dev, "Command plugin:notification|notify not allowed by ACL"},
      {"main", "plugin:os|hostname", dev, "Command plugin:os|hostname not allowed by ACL"},
      {"main", "plugin:opener|open_path", dev, "Command plugin:opener|open_path not allowed by ACL"},
      {"main", "plugin:window|title|extra", dev, "Command plugin:window|title|extra not allowed by ACL"},
      {"main", "plugin:a|b|c", dev, "Command plugin:a|b|c not allowed by ACL"},
      {"main", "plugin:window", dev, "Command plugin:window not allowed by ACL"},
      {"main", "PLUGIN:window|title", dev, "Command PLUGIN:window|title not allowed by ACL"},
      {"main", "Open_Vaxo_Chat", dev, "Command Open_Vaxo_Chat not allowed by ACL"},
      {"main", "open_vaxo_chat ", dev, "Command open_vaxo_chat  not allowed by ACL"},
      {"main", "delete_everything", "app://localhost/index.html", "Command delete_everything not allowed by ACL"},
      {"main", "", dev, "Command  not allowed by ACL"},
      // The updater is listed, but the page reaches none of its commands.
      {"main", "plugin:updater|check", dev, "Command check not found"},
      {"main", "plugin:updater|download_and_install", "app://localhost/", "Command download_and_install not found"},
      {"main", "plugin:updater|install", kService + "/", "Command install not found"},
      {"vaxo-chat", "plugin:updater|install", kService + "/", "Command plugin:updater|install not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.key + " " + c.url);
    const Admission a = admit_ipc_call(c.label, c.key, c.url);
    EXPECT_EQ(a.admitted() ? answer_of(a) : *a.refusal, c.answer);
    EXPECT_EQ(a.admitted(), !a.rules.empty());
  }
}

TEST(Admission, EveryListedKeyIsAdmittedFromEachContextOfTheMainWindowOnly) {
  const AccessTable& table = access_table();
  for (const auto& [key, rules] : table.allow_rules) {
    const bool updater = key.starts_with("plugin:updater|");
    for (const std::string& url : std::vector<std::string>{"app://localhost/index.html", "http://localhost:5173/x",
                                                           kService + "/x"}) {
      const Admission a = admit_ipc_call(table, "main", "main", key, url);
      EXPECT_EQ(a.admitted(), !updater) << key << " " << url;
      EXPECT_FALSE(admit_ipc_call(table, "vaxo-chat", "vaxo-chat", key, url).admitted()) << key;
    }
  }
}

TEST(Admission, ShellOpenBringsItsCommandScope) {
  const Admission a = admit_ipc_call("main", "plugin:shell|open", kService + "/");
  ASSERT_TRUE(a.admitted());
  EXPECT_EQ(a.scope_refs(), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(admit_ipc_call("main", "plugin:opener|open_url", kService + "/").scope_refs().empty());
}

TEST(Admission, DenyRulesWinWhateverTheLabels) {
  Capability cap = program_capability();
  cap.permissions.push_back("shell:deny-open");
  auto table = resolve_access_table(build_manifests(), cap);
  ASSERT_TRUE(table.ok()) << table.error();
  const Admission a = admit_ipc_call(*table, "main", "main", "plugin:shell|open", "app://localhost/");
  ASSERT_FALSE(a.admitted());
  EXPECT_EQ(*a.refusal, "Command plugin:shell|open not allowed by ACL");
  EXPECT_FALSE(admit_ipc_call(*table, "main", "main", "plugin:shell|open", kService + "/").admitted());
  EXPECT_TRUE(admit_ipc_call(*table, "main", "main", "plugin:dialog|open", "app://localhost/").admitted());
}

TEST(Admission, WebviewLabelPatternsAdmitToo) {
  auto table = resolve_access_table(build_manifests(), program_capability());
  ASSERT_TRUE(table.ok());
  for (auto& [key, rules] : table->allow_rules) {
    for (AccessRule& r : rules) r.webview_label_patterns.push_back(GlobPattern::compile("side-*").value());
  }
  EXPECT_TRUE(admit_ipc_call(*table, "other", "side-panel", "open_vaxo_chat", "app://localhost/").admitted());
  EXPECT_FALSE(admit_ipc_call(*table, "other", "panel", "open_vaxo_chat", "app://localhost/").admitted());
}

TEST(Routing, PluginKeysSplitAtTheBars) {
  struct Case {
    const char* key;
    bool to_plugin;
    const char* plugin;
    const char* command;
  } cases[] = {
      {"open_vaxo_chat", false, "", "open_vaxo_chat"},
      {"plugin:window|title", true, "window", "title"},
      {"plugin:a|b|c", true, "a", "b"},
      {"plugin:deep-link|get_current", true, "deep-link", "get_current"},
      {"plugin:x", true, "x", ""},
      {"plugin:|", true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const CommandRoute r = route_command_key(c.key);
    EXPECT_EQ(r.to_plugin, c.to_plugin);
    EXPECT_EQ(r.plugin, c.plugin);
    EXPECT_EQ(r.command, c.command);
  }
  EXPECT_EQ(plugin_not_found("tray"), "plugin tray not found");
  EXPECT_EQ(command_not_found("popup"), "Command popup not found");
  EXPECT_EQ(not_allowed_by_acl("plugin:a|b"), "Command plugin:a|b not allowed by ACL");
}

TEST(Routing, ProgramCommandsAreTheTwentyNine) {
  int listed = 0;
  for (const auto& [key, rules] : access_table().allow_rules) {
    if (!key.starts_with("plugin:")) {
      EXPECT_TRUE(is_program_command(key)) << key;
      ++listed;
    } else {
      EXPECT_FALSE(is_program_command(key)) << key;
    }
  }
  EXPECT_EQ(listed, 29);
  EXPECT_FALSE(is_program_command("open_vaxo_chat2"));
  EXPECT_FALSE(is_program_command(""));
}

TEST(GlobPattern, WholeTextCaseSensitiveNoPathRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},        {"main", "Main", false},       {"main", "mainx", false},
      {"main", "xmain", false},      {"main", "", false},           {"", "", true},
      {"ma*", "main", true},         {"*", "", true},               {"*in", "main", true},
      {"m?in", "main", true},        {"m?in", "min", false},        {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false},    {"[^m]ain", "rain", true},     {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},       {"[]]", "]", true},            {"a/*", "a/b/c", true},
      {"*.txt", ".hidden.txt", true}, {"a\\b", "a\\b", true},       {"a\\*", "a\\xyz", true},
      {"?", "\xC3\xA9", true},       {"??", "\xC3\xA9", false},     {"http://*", "http://x/y?z", true},
      {"http://**", "http://", true}, {"mailto:*", "MAILTO:x", false}, {"*a*b*c", "xxaxxbxxc", true},
      {"*a*b*c", "xxaxxbxxcx", false}, {"?", "\xFF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g.ok()) << g.error();
    EXPECT_EQ(g->matches(c.text), c.match);
    EXPECT_EQ(g->text(), c.pattern);
  }
  for (const char* bad : {"[abc", "[z-a]", "[!"}) {
    EXPECT_FALSE(GlobPattern::compile(bad).ok()) << bad;
  }
}

TEST(UrlPattern, CompilesOnlyTheSupportedForms) {
  for (const char* good : {"http://localhost:*", "https://app.example/*", "https://*.example/*", "http://u:p@h:80/p?q#f"}) {
    EXPECT_TRUE(UrlPattern::compile(good).ok()) << good;
  }
  for (const char* bad : {"localhost", "http:localhost", "http://", "http://localhost/:id", "http://x/(a|b)",
                          "http://x/{a}+", "https://x/\\y", "http://a b/"}) {
    EXPECT_FALSE(UrlPattern::compile(bad).ok()) << bad;
  }
  // A default port in a pattern means that port only.
  auto p = UrlPattern::compile("http://localhost:80/x");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(p->matches("http://localhost/x"));
  EXPECT_FALSE(p->matches("http://localhost:81/x"));
  EXPECT_FALSE(p->matches("http://localhost/x/y"));
}

}  // namespace
}  // namespace vaxo
