#include "config/main_window.hpp"

#include <gtest/gtest.h>

#include "config/framework_config.hpp"
#include "config/package_identity.hpp"
#include "config/service.hpp"

namespace vaxo {
namespace {

TEST(MainWindow, DiffersFromTheDefaultsInExactlyTheGivenMembers) {
  const MainWindowSettings w = main_window_settings();
  EXPECT_EQ(w.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/124.0.0.0 Safari/537.36 OrvaneSecurity-Desktop/1.0");
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_TRUE(w.center);
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_EQ(w.title, "Orvane Dazorari");
  EXPECT_EQ(w.theme, Theme::Dark);
  EXPECT_EQ(w.background_throttling, BackgroundThrottling::Disabled);

  // Put those members back to their defaults: what remains equals the defaults.
  MainWindowSettings reset = w;
  const MainWindowSettings defaults;
  reset.user_agent = defaults.user_agent;
  reset.drag_drop_enabled = defaults.drag_drop_enabled;
  reset.center = defaults.center;
  reset.width = defaults.width;
  reset.height = defaults.height;
  reset.min_width = defaults.min_width;
  reset.min_height = defaults.min_height;
  reset.title = defaults.title;
  reset.theme = defaults.theme;
  reset.background_throttling = defaults.background_throttling;
  EXPECT_EQ(reset, defaults);
}

TEST(MainWindow, DefaultRecordOpensTheStartPageAt800By600) {
  const MainWindowSettings d;
  EXPECT_EQ(d.label, "main");
  EXPECT_EQ(d.url, (WebviewUrl{WebviewUrl::Kind::App, "index.html"}));
  EXPECT_EQ(d.width, 800);
  EXPECT_EQ(d.height, 600);
  EXPECT_TRUE(d.create && d.visible && d.focus && d.resizable && d.decorations && d.shadow);
  EXPECT_TRUE(d.drag_drop_enabled && d.allow_link_preview && d.general_autofill_enabled);
  EXPECT_FALSE(d.center || d.maximized || d.fullscreen || d.always_on_top || d.skip_taskbar);
  EXPECT_FALSE(d.min_width || d.max_width || d.min_height || d.max_height || d.theme || d.user_agent);
  EXPECT_FALSE(d.background_throttling);
}

TEST(MainWindow, FrameworkOpensItAsConfigured) {
  const WindowConfig w = window_config(main_window_settings());
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Orvane Dazorari");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 800);
  EXPECT_EQ(w.min_width, 900);
  EXPECT_EQ(w.min_height, 600);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.dark_theme);
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.background_throttling);
  EXPECT_EQ(w.user_agent, std::string(kMainWindowUserAgent));
  // The built-in page; a development build's framework swaps in the development URL.
  EXPECT_EQ(w.url, "index.html");
}

struct VersionCase {
  const char* text;
  bool ok;
};

TEST(PackageVersion, ParsesSemanticVersionsStrictly) {
  const VersionCase cases[] = {
      {"0.4.0", true},        {"1.2.3-alpha.1+build.5", true}, {"1.0.0-0.3.7", true},
      {"1.0.0+20130313", true}, {"18446744073709551615.0.0", true},
      {"0.4", false},         {"0.4.0.0", false},              {"v0.4.0", false},
      {"01.4.0", false},      {"0.4.0-", false},               {"0.4.0-01", false},
      {"0.4.0-a..b", false},  {"0.4.0+", false},               {"0.4.0-a_b", false},
      {"18446744073709551616.0.0", false}, {"", false},        {" 0.4.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).ok(), c.ok) << c.text;
}

TEST(PackageVersion, OrdersByPrecedence) {
  // Each is lower than the next (the semantic-versioning example chain).
  const char* chain[] = {"0.3.9",        "0.4.0-alpha",      "0.4.0-alpha.1", "0.4.0-alpha.beta",
                         "0.4.0-beta",   "0.4.0-beta.2",     "0.4.0-beta.11", "0.4.0-rc.1",
                         "0.4.0",        "0.4.1",            "0.10.0",        "1.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    auto a = parse_semver(chain[i]), b = parse_semver(chain[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << chain[i] << " < " << chain[i + 1];
  }
  EXPECT_EQ(*parse_semver("1.0.0+a"), *parse_semver("1.0.0+b"));  // build metadata does not order
}

TEST(PackageVersion, IdentityCarriesTheProgramsVersion) {
  auto id = package_identity();
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->name, "Orvane Dazorari");
  EXPECT_EQ(id->version.to_string(), "0.4.0");
  EXPECT_TRUE(id->version.pre.empty());
  EXPECT_TRUE(id->version.build.empty());
  EXPECT_EQ(id->description, "Orvane Dazorari Desktop Application");
  EXPECT_EQ(id->package_name, "vaxo-security-desktop");
  EXPECT_FALSE(package_identity("0.4"));
}

}  // namespace
}  // namespace vaxo
