// The "window" and "webview" commands from a real page, each answer checked
// against the real GTK window, web view, monitors and pointer under Xvfb.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>

#include "fixtures/child_process.hpp"
#include "fixtures/webview_app.hpp"
#include "framework/gtk/web_window.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;

// Builds the answer a monitor command should give, read straight from GDK. GDK reports geometry in
// application pixels, so each position and size is multiplied by the scale factor: at scale 2, a
// monitor 640 wide at x 640 is expected as 1280 wide at x 1280. A null monitor becomes JSON null.
Json monitor_of(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  const int s = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle g{}, wa{};
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &wa);
  // GDK may not know a model name, and a JSON string cannot be built from a null pointer, so that
  // case is expected as null.
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", {{"x", g.x * s}, {"y", g.y * s}}},
              {"size", {{"width", g.width * s}, {"height", g.height * s}}},
              {"workArea",
               {{"position", {{"x", wa.x * s}, {"y", wa.y * s}}}, {"size", {{"width", wa.width * s}, {"height", wa.height * s}}}}},
              {"scaleFactor", s}};
}

// Sets the window's _NET_WM_STATE as a window manager does.
void set_wm_state(GtkWindow* window, std::initializer_list<const char*> states) {
  // GDK takes ATOM data of format 32 as an array of GdkAtom and converts the entries to X atoms
  // itself, so the vector is passed as it is. Replace mode drops any state not listed. The window
  // must already be realized, because before that it has no GDK window to hold the property.
  std::vector<GdkAtom> atoms;
  for (const char* state : states) atoms.push_back(gdk_atom_intern(state, FALSE));
  gdk_property_change(gtk_widget_get_window(GTK_WIDGET(window)), gdk_atom_intern("_NET_WM_STATE", FALSE),
                      gdk_atom_intern("ATOM", FALSE), 32, GDK_PROP_MODE_REPLACE,
                      reinterpret_cast<const guchar*>(atoms.data()), int(atoms.size()));
}

// The harness is shared between tests, so it is reset both before and after each one. The main
// window's handle is optional because it exists only once SetUp has opened the window; the helpers
// below dereference it without checking.
struct WindowPluginTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  std::optional<WindowHandle> main;

  void SetUp() override {
    h.reset();
    auto opened = h.open_blank_main();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty
    // handle. TearDown still runs.
    ASSERT_TRUE(opened) << opened.error();
    main = *opened;
  }
  void TearDown() override { h.reset(); }

  // A second window (no bridge of its own; the main window's page asks about it).
  GtkWindow* open_other(int width, int height) {
    WindowOptions options;
    options.config.label = "other";
    options.config.title = "Other";
    options.config.url = "app://localhost/app.html";
    options.config.width = width;
    options.config.height = height;
    auto other = h.app().create_window(std::move(options));
    // A function that returns a value cannot use ASSERT, so a failed creation is recorded here and
    // null is returned. Callers stop on that null themselves.
    EXPECT_TRUE(other) << (other ? "" : other.error());
    GtkWindow* native = other ? native_of(*other)->native_window() : nullptr;
    // Mapping finishes in the main loop, after creation has returned. The tests then ask about
    // visibility and set properties on the GDK window, so the window should be on screen first.
    h.wait_until([&] { return native && gtk_widget_get_mapped(GTK_WIDGET(native)); });
    return native;
  }
  GtkWindow* main_native() { return native_of(*main)->native_window(); }

  Result<Json> call(const std::string& command, const Json& args = Json::object()) {
    // Command and arguments are both dumped as JSON, which makes them valid script literals with
    // quotes and backslashes escaped. The script runs in the main window's page, so that window is
    // the caller even when a label names another. A rejected call comes back as the error of the
    // Result.
    return h.eval(*main, "return await window.__DESKTOP__.invoke(" + dump_json(Json(command)) + ", " + dump_json(args) + ");");
  }
  // For calls that should succeed. A failure is recorded with its arguments, and the placeholder
  // returned then fails the caller's comparison too, while the rest of the test goes on.
  Json answer(const std::string& command, const Json& args = Json::object()) {
    auto r = call(command, args);
    EXPECT_TRUE(r) << command << " " << args.dump() << ": " << (r ? "" : r.error());
    return r ? *r : Json("<failed>");
  }
};

TEST_F(WindowPluginTest, GeometryAndMonitorsMatchGtk) {
  GtkWindow* other = open_other(300, 200);
  ASSERT_NE(other, nullptr);
  // Without a window manager the window lands where it is put.
  gtk_window_move(main_native(), 100, 120);
  // A move is only a request to the X server, so the position is polled until the new origin
  // shows. The position checks below depend on it.
  ASSERT_TRUE(h.wait_until([&] {
    int x = -1, y = -1;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(main_native())), &x, &y);
    return x == 100 && y == 120;
  }));

  // The configured sizes are the web views'; the menu bar sits above them.
  EXPECT_EQ(answer("plugin:webview|webview_size"), (Json{{"width", 640}, {"height", 480}}));
  EXPECT_EQ(answer("plugin:webview|webview_size", {{"label", "other"}}), (Json{{"width", 300}, {"height", 200}}));
  Json view_at = answer("plugin:webview|webview_position");
  EXPECT_EQ(view_at["x"], 0);
  EXPECT_GT(view_at["y"].get<int>(), 0) << "the menu bar comes first";
  // The inner size covers the menu bar as well as the view. If the view starts at y 25, the
  // expected height is 480 + 25 = 505.
  EXPECT_EQ(answer("plugin:window|inner_size"), (Json{{"width", 640}, {"height", 480 + view_at["y"].get<int>()}}));
  EXPECT_EQ(answer("plugin:window|inner_position"), (Json{{"x", 100}, {"y", 120}}));
  // The outer values are compared with GDK's own frame extents, not with fixed numbers, so the
  // check holds whether or not a frame surrounds the window.
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(main_native())), &frame);
  EXPECT_EQ(answer("plugin:window|outer_position"), (Json{{"x", frame.x}, {"y", frame.y}}));
  EXPECT_EQ(answer("plugin:window|outer_size"), (Json{{"width", frame.width}, {"height", frame.height}}));
  EXPECT_EQ(answer("plugin:window|scale_factor"), gtk_widget_get_scale_factor(GTK_WIDGET(main_native())));

  // Two plain strings in braces make a JSON array, not an object with one key.
  EXPECT_EQ(answer("plugin:window|get_all_windows"), (Json{"main", "other"}));
  EXPECT_EQ(answer("plugin:webview|get_all_webviews"),
            (Json{{{"label", "main"}, {"windowLabel", "main"}}, {{"label", "other"}, {"windowLabel", "other"}}}));

  GdkDisplay* display = gdk_display_get_default();
  // Started as an explicit array because a default Json is null. The order is GDK's monitor index,
  // and the answer must keep it.
  Json monitors = Json::array();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
    monitors.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(answer("plugin:window|available_monitors"), monitors);
  EXPECT_EQ(answer("plugin:window|primary_monitor"), monitor_of(gdk_display_get_primary_monitor(display)));
  EXPECT_EQ(answer("plugin:window|current_monitor"),
            monitor_of(gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(main_native())))));
  const Json& first = monitors[0];
  const int fx = first["position"]["x"], fy = first["position"]["y"];
  const int fw = first["size"]["width"], fh = first["size"]["height"];
  // The left and top edges belong to a monitor, the right and bottom ones do not. For one 1280
  // wide at x 0, x 1279 is inside and x 1280 is outside. The 5.5 shows that fractions are
  // accepted.
  EXPECT_EQ(answer("plugin:window|monitor_from_point", {{"x", fx + 5}, {"y", fy + 5.5}}), first);
  EXPECT_EQ(answer("plugin:window|monitor_from_point", {{"x", fx + fw - 1}, {"y", fy + fh - 1}}), first);
  // Null is expected here, whereas GDK's own lookup by point falls back to the nearest monitor.
  // The check relies on no other monitor starting at this edge.
  EXPECT_EQ(answer("plugin:window|monitor_from_point", {{"x", fx + fw}, {"y", fy}}), nullptr) << "past the edge";
  EXPECT_EQ(answer("plugin:window|monitor_from_point", {{"x", -100000}, {"y", -100000}}), nullptr);

  // The pointer, put somewhere first.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  gdk_device_warp(pointer, gdk_display_get_default_screen(display), 210, 95);
  // The warp takes effect in the X server, so the test waits until GDK reports the new place.
  // Comparing the answer with the same unscaled numbers holds at scale 1; the child test below
  // covers scale 2.
  ASSERT_TRUE(h.wait_until([&] {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return x == 210 && y == 95;
  }));
  EXPECT_EQ(answer("plugin:window|cursor_position"), (Json{{"x", 210}, {"y", 95}}));
}

// At scale 2 an application pixel is two physical ones, and the pointer can
// rest on either. GDK reads its scale once per process: a child run has it.
constexpr const char* kScaledChildVariable = "VAXO_WINDOW_SCALED_CHILD";

struct WindowPluginScaled : WindowPluginTest {
  void SetUp() override {
    // Skipping returns from SetUp at once, so an ordinary run opens no window for this fixture and
    // never reaches the scale 2 checks.
    if (!std::getenv(kScaledChildVariable)) GTEST_SKIP() << "runs only as the child of TheCursorKeepsOddPhysicalPixels";
    WindowPluginTest::SetUp();
  }
};

TEST_F(WindowPluginScaled, Child) {
  // Confirms that the scale really took effect; at scale 1 the halves checked below could not
  // occur.
  ASSERT_EQ(gtk_widget_get_scale_factor(GTK_WIDGET(main_native())), 2);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  // The first point is odd on both axes: 211 and 97 are 105.5 and 48.5 application pixels. The
  // second is even and gives 150 and 75.
  for (const auto& at : {std::pair{211, 97}, std::pair{300, 150}}) {
    const int x = at.first, y = at.second;
    // The pointer is moved from outside GDK because gdk_device_warp takes whole application
    // pixels, which at scale 2 reach only even physical ones. The timeout keeps a stuck tool from
    // hanging the run.
    ASSERT_EQ(std::system(("timeout 20 xdotool mousemove " + std::to_string(x) + " " + std::to_string(y)).c_str()), 0);
    ASSERT_TRUE(h.wait_until([&] {
      double at_x = 0, at_y = 0;
      // The integer getter would lose the half and turn 211 into 105 * 2 = 210. Halves are exact
      // in a double, so comparing with == works.
      gdk_device_get_position_double(pointer, nullptr, &at_x, &at_y);
      return at_x * 2 == x && at_y * 2 == y;
    }));
    EXPECT_EQ(answer("plugin:window|cursor_position"), (Json{{"x", x}, {"y", y}}));
  }
}

TEST(WindowPluginScale, TheCursorKeepsOddPhysicalPixels) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  // The first variable sets the child's GDK scale and the second lets its fixture run instead of
  // skipping. The child's output is printed if it does not pass.
  const test::TestChildRun child =
      test::run_test_in_child("WindowPluginScaled.Child", {{"GDK_SCALE", "2"}, {kScaledChildVariable, "1"}});
  EXPECT_TRUE(child.passed()) << child.output;
}

TEST_F(WindowPluginTest, StateGettersFollowTheWindow) {
  GtkWindow* other = open_other(300, 200);
  ASSERT_NE(other, nullptr);
  // The answer before the change is checked too, so the later one proves that the getter follows
  // the window and does not return a constant.
  struct Case {
    const char* command;
    Json before;
    std::function<void(GtkWindow*)> change;
    Json after;
  };
  // The cases share one window and their changes add up, so the order matters: is_maximizable
  // starts false only because is_resizable has just turned resizing off. Hiding the window comes
  // last, so the others run while it is shown.
  const Case cases[] = {
      {"title", "Other", [](GtkWindow* w) { gtk_window_set_title(w, "Renamed ✓"); }, "Renamed ✓"},
      {"is_decorated", true, [](GtkWindow* w) { gtk_window_set_decorated(w, FALSE); }, false},
      {"is_closable", true, [](GtkWindow* w) { gtk_window_set_deletable(w, FALSE); }, false},
      {"is_enabled", true, [](GtkWindow* w) { gtk_widget_set_sensitive(GTK_WIDGET(w), FALSE); }, false},
      {"is_resizable", true, [](GtkWindow* w) { gtk_window_set_resizable(w, FALSE); }, false},
      // A window that cannot be resized cannot be maximized either.
      {"is_maximizable", false, [](GtkWindow* w) { gtk_window_set_resizable(w, TRUE); }, true},
      {"is_minimizable", true, [](GtkWindow* w) { gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_DIALOG); }, false},
      // Kept above by the window manager (its user's choice), as it records that.
      {"is_always_on_top", false, [](GtkWindow* w) { set_wm_state(w, {"_NET_WM_STATE_STICKY", "_NET_WM_STATE_ABOVE"}); }, true},
      {"is_visible", true, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const std::string command = std::string("plugin:window|") + c.command;
    EXPECT_EQ(answer(command, {{"label", "other"}}), c.before);
    c.change(other);
    EXPECT_EQ(answer(command, {{"label", "other"}}), c.after);
  }
  // The caller's own window is untouched, and is what a call without a label asks about.
  EXPECT_EQ(answer("plugin:window|title"), "test");
  EXPECT_EQ(answer("plugin:window|is_resizable"), true);
  EXPECT_EQ(answer("plugin:window|is_visible", {{"label", nullptr}}), true);
  // Whether the window has focus depends on the display, so GTK's own view is the expected value.
  // The cast matters: gboolean is an int, and JSON 1 is not equal to true.
  EXPECT_EQ(answer("plugin:window|is_focused"), bool(gtk_window_is_active(main_native())));
  for (const char* flag : {"is_fullscreen", "is_minimized", "is_maximized", "is_always_on_top"})
    EXPECT_EQ(answer(std::string("plugin:window|") + flag), false) << flag;
  for (const char* mobile : {"activity_name", "scene_identifier"})
    EXPECT_EQ(answer(std::string("plugin:window|") + mobile), nullptr) << mobile;

  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(main_native()));
  // The settings object is shared by the windows on the screen, so the old value is saved and put
  // back after the loop. Trying both values makes at least one of them a real change.
  gboolean was_dark = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &was_dark, nullptr);
  for (bool dark : {true, false}) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
    EXPECT_EQ(answer("plugin:window|theme"), dark ? "dark" : "light");
  }
  g_object_set(settings, "gtk-application-prefer-dark-theme", was_dark, nullptr);

  // Only the null answer is checked here, not the resulting window state.
  EXPECT_EQ(answer("plugin:window|internal_toggle_maximize", {{"label", "other"}}), nullptr);
}

TEST_F(WindowPluginTest, BadLabelsAndArgumentsAreClearErrors) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Messages about arguments and unknown commands name the command without its plugin prefix. An
  // unknown label is an error even for available_monitors, whose successful answer does not depend
  // on a window.
  const Case cases[] = {
      {"plugin:window|title", {{"label", "nope"}}, "window not found: nope"},
      {"plugin:window|internal_toggle_maximize", {{"label", "nope"}}, "window not found: nope"},
      {"plugin:window|available_monitors", {{"label", "nope"}}, "window not found: nope"},
      {"plugin:webview|webview_size", {{"label", "nope"}}, "window not found: nope"},
      {"plugin:webview|internal_toggle_devtools", {{"label", "nope"}}, "window not found: nope"},
      {"plugin:window|title", {{"label", 3}},
       "Invalid argument \"label\" for command title: expected a string, found integer"},
      {"plugin:window|monitor_from_point", {{"x", 1}},
       "Command monitor_from_point is missing the required argument \"y\""},
      {"plugin:window|monitor_from_point", {{"x", "1"}, {"y", 1}},
       "Invalid argument \"x\" for command monitor_from_point: expected a number, found string"},
      // Commands the core groups leave out are unknown to the plugins.
      {"plugin:window|set_title", {{"title", "x"}}, "Command set_title not found"},
      {"plugin:webview|create_webview_window", Json::object(), "Command create_webview_window not found"},
  };
  for (const Case& c : cases) {
    auto r = call(c.command, c.args);
    // Stops the test on an unexpected success, since there would be no error to compare.
    ASSERT_FALSE(r) << c.command << " " << c.args.dump();
    EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args.dump();
  }
  EXPECT_EQ(answer("plugin:window|title"), "test") << "nothing was renamed";
}

TEST_F(WindowPluginTest, DevtoolsToggleInDevelopmentBuildsOnly) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(native_of(*main)->web_view());
#ifdef VAXO_DEVELOPMENT
  EXPECT_EQ(answer("plugin:webview|internal_toggle_devtools"), nullptr);
  // The inspector has a web view only while it is open, so null means closed. Opening and closing
  // may finish after the command has answered, hence the waits, and the second call must undo the
  // first.
  EXPECT_TRUE(h.wait_until([&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; }));
  EXPECT_EQ(answer("plugin:webview|internal_toggle_devtools"), nullptr);
  EXPECT_TRUE(h.wait_until([&] { return webkit_web_inspector_get_web_view(inspector) == nullptr; }));
#else
  auto r = call("plugin:webview|internal_toggle_devtools");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "the web inspector is available in development builds only");
  EXPECT_EQ(webkit_web_inspector_get_web_view(inspector), nullptr);
#endif
}

}  // namespace
}  // namespace vaxo
