// A window's first size against the screen it opens on: a configured size
// (and minimum) larger than the monitor's work area is narrowed to it, frame
// and all under a real window manager. And the first theme GTK loads: dark
// when a window made at start asks for it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
#include "fixtures/x_windows.hpp"
#include "framework/gtk/gtk_app_host.hpp"
#include "framework/gtk/web_window.hpp"

namespace vaxo {
namespace {

// GDK reads its scale once per process: the scaled run is a child of its own.
constexpr const char* kWebWindowScaledChild = "VAXO_WEB_WINDOW_SCALED_CHILD";

TEST(WebWindowScaled, Child) {
  if (!std::getenv(kWebWindowScaledChild)) GTEST_SKIP() << "runs only as the child of ASizeLargerThanTheScreenIsNarrowed";
  WebviewHarness& h = WebviewHarness::get();
  h.reset();
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  ASSERT_NE(monitor, nullptr);
  ASSERT_EQ(gdk_monitor_get_scale_factor(monitor), 2);
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);

  // The main window's own settings, and a second window (as the chat is) of
  // the same kind; neither fits at scale 2, not even their minimum.
  const int width = area.width + 480, height = area.height + 200;
  auto main = h.open_main("app://localhost/app.html", std::chrono::seconds(20), [&](WindowConfig& c) {
    c.width = width;
    c.height = height;
    c.min_width = area.width + 100;
    c.min_height = area.height + 10;
  });
  ASSERT_TRUE(main) << main.error();
  WindowOptions other;
  other.config.label = "second";
  other.config.url = "app://localhost/app.html";
  other.config.width = width;
  other.config.height = 100;
  other.config.min_width = 200;
  auto second = h.app().create_window(std::move(other));
  ASSERT_TRUE(second) << second.error();

  for (const WindowHandle& w : {*main, *second}) {
    SCOPED_TRACE(w.label());
    GtkWindow* native = native_of(w)->native_window();
    ASSERT_TRUE(h.wait_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(native)); }));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(native));
    // Settled: the window's size is what GTK asked for.
    ASSERT_TRUE(h.wait_until([&] {
      int asked_w = 0, asked_h = 0;
      gtk_window_get_size(native, &asked_w, &asked_h);
      return gdk_window_get_width(gdk) == asked_w && gdk_window_get_height(gdk) == asked_h;
    }));
    EXPECT_LE(gdk_window_get_width(gdk), area.width);
    EXPECT_LE(gdk_window_get_height(gdk), area.height);
    EXPECT_GE(gdk_window_get_width(gdk), area.width * 3 / 4) << "narrowed to the work area, not further";
  }
  // A height that fits stays as configured.
  int unused = 0, second_height = 0;
  gtk_window_get_size(native_of(*second)->native_window(), &unused, &second_height);
  EXPECT_GE(second_height, 100);
  EXPECT_LT(second_height, area.height);
}

TEST(WebWindowScale, ASizeLargerThanTheScreenIsNarrowed) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  const test::TestChildRun child =
      test::run_test_in_child("WebWindowScaled.Child", {{"GDK_SCALE", "2"}, {kWebWindowScaledChild, "1"}});
  EXPECT_TRUE(child.passed()) << child.output;
}

// The program's own window at scale 2 under openbox, with a panel along the
// bottom, and a second window that is not centred (as the chat window is):
// neither their sizes nor their least sizes fit the work area, and the window
// manager's frame comes on top of each window.
constexpr const char* kFramedChild = "VAXO_WEB_WINDOW_FRAMED_CHILD";
constexpr const char* kOpenbox = "/usr/bin/openbox";
constexpr int kPanelHeight = 24;

TEST(WebWindowFramed, Child) {
  if (!std::getenv(kFramedChild)) GTEST_SKIP() << "runs only as the child of TheFrameFitsTheWorkArea";
  TempDir folder;
  test::XWindows x;
  ASSERT_TRUE(x.ok());
  test::Child openbox({kOpenbox, "--sm-disable"}, {{"XDG_CONFIG_HOME", folder.path().string()}},
                      folder.path() / "openbox.log");
  WebviewHarness& h = WebviewHarness::get();
  ASSERT_TRUE(h.wait_until([&] { return x.window_manager().has_value(); }))
      << test::read_file(folder.path() / "openbox.log");
  const auto screen = x.work_area();
  ASSERT_TRUE(screen);
  x.add_bottom_panel(kPanelHeight);
  std::optional<test::XWindows::Rect> area;
  ASSERT_TRUE(h.wait_until([&] {
    area = x.work_area();
    return area && area->height == screen->height - kPanelHeight;
  }));

  h.reset();
  // The program's main window: 1280 x 800, at least 900 x 600, centred, with a menu bar.
  const auto program = [](WindowConfig& c) {
    c.width = 1280;
    c.height = 800;
    c.min_width = 900;
    c.min_height = 600;
    c.center = true;
  };
  auto main = h.open_main("app://localhost/app.html", std::chrono::seconds(20), program);
  ASSERT_TRUE(main) << main.error();
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(native_of(*main)->native_window()));
  ASSERT_EQ(scale, 2);
  WindowOptions second;
  second.config.label = "second";
  second.config.url = "app://localhost/app.html";
  program(second.config);
  second.config.center = false;
  second.config.min_width = 400;
  ASSERT_TRUE(h.app().create_window(std::move(second)));

  // Each outer frame lies inside the work area and is as large as fits (the
  // configured sizes are larger still), once the window manager has framed it.
  std::vector<unsigned long> windows;
  const auto fitted = [&](unsigned long window) {
    const auto outer = x.outer(window);
    return outer && area->contains(*outer) && outer->width >= area->width - scale &&
           outer->height >= area->height - scale;
  };
  const bool all_fitted = h.wait_until(
      [&] {
        windows = x.managed_by(getpid());
        return windows.size() == 2 && std::ranges::all_of(windows, fitted);
      },
      std::chrono::seconds(10));
  ASSERT_EQ(windows.size(), 2u) << "openbox manages both windows";
  EXPECT_TRUE(all_fitted);
  for (unsigned long window : windows) {
    const auto outer = x.outer(window);
    ASSERT_TRUE(outer) << "openbox frames the window";
    SCOPED_TRACE(::testing::Message() << "outer " << outer->x << "," << outer->y << " " << outer->width << "x"
                                      << outer->height << " in the work area " << area->x << "," << area->y << " "
                                      << area->width << "x" << area->height);
    EXPECT_TRUE(area->contains(*outer));
    // The user can make the window smaller again: its least size, frame
    // included, fits the work area too.
    const auto least = x.min_size(window);
    const auto client = x.size(window);
    ASSERT_TRUE(least && client);
    EXPECT_LE(least->first + outer->width - client->first, area->width);
    EXPECT_LE(least->second + outer->height - client->second, area->height);
  }
  h.reset();
}

TEST(WebWindowScale, TheFrameFitsTheWorkArea) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  if (!std::filesystem::exists(kOpenbox)) GTEST_SKIP() << "needs openbox";
  const test::TestChildRun child =
      test::run_test_in_child("WebWindowFramed.Child", {{"GDK_SCALE", "2"}, {kFramedChild, "1"}});
  EXPECT_TRUE(child.passed()) << child.output;
}

// GTK makes its settings, and loads its theme, once per process: each case of
// the first theme is a child of its own.
constexpr const char* kFirstThemeChild = "VAXO_FIRST_THEME_CHILD";

TEST(FirstTheme, Child) {
  const char* dark_window = std::getenv(kFirstThemeChild);
  if (!dark_window) GTEST_SKIP() << "runs only as the child of IsDarkOnlyWhenAWindowMadeAtStartAsksForIt";
  const bool at_start = std::string_view(dark_window) == "at-start";
  FrameworkConfig config;
  WindowConfig main;
  main.label = "main";
  main.dark_theme = at_start;
  WindowConfig later;
  later.label = "later";
  later.dark_theme = true;
  later.create = false;
  config.windows = {main, later};
  ASSERT_TRUE(gtk_app_host().prepare(config));
  GtkSettings* settings = gtk_settings_get_default();
  const auto is_dark = [&] {
    gboolean dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
    return bool(dark);
  };
  EXPECT_EQ(is_dark(), at_start);

  // Opening a dark window switches the theme (a reload) only when it is not dark yet.
  int switches = 0;
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer count) { ++*static_cast<int*>(count); }), &switches);
  WebviewHarness& h = WebviewHarness::get();
  h.reset();
  auto opened = h.open_main("app://localhost/app.html", std::chrono::seconds(20),
                            [](WindowConfig& c) { c.dark_theme = true; });
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(is_dark());
  EXPECT_EQ(switches, at_start ? 0 : 1);
  h.reset();
}

// A window made at start that asks for the dark theme makes dark the theme GTK
// loads first, before any window exists, so opening the window switches
// nothing (a switch parses the whole theme again while the first page loads).
// A dark window made only later leaves the start as the desktop has it, and
// switches when it opens.
TEST(FirstTheme, IsDarkOnlyWhenAWindowMadeAtStartAsksForIt) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  for (const char* dark_window : {"at-start", "later"}) {
    const test::TestChildRun child = test::run_test_in_child("FirstTheme.Child", {{kFirstThemeChild, dark_window}});
    EXPECT_TRUE(child.passed()) << dark_window << ": " << child.output;
  }
}

}  // namespace
}  // namespace vaxo
