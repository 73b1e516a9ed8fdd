/*
 * Answers page commands about windows and web views by reading GTK and GDK state and replying with
 * JSON. One plugin looks most of its commands up in a table of getters, the other compares names
 * directly; both find the target window through the same helper before they touch a widget. A
 * handler returns false for a command it does not know and otherwise replies through the call's
 * responder before it returns true. GTK reports application pixels, so positions and sizes are
 * multiplied by a scale factor on the way out.
 */
#include "framework/gtk/window_plugin.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <functional>
#include <map>

#include "framework/command_args.hpp"
#include "framework/gtk/app_impl.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/ipc/target_label.hpp"

namespace vaxo {

namespace {

// At scale 2 the application point (100, 50) becomes (200, 100).
Json point(int x, int y, int scale) { return Json{{"x", x * scale}, {"y", y * scale}}; }
Json extent(int width, int height, int scale) { return Json{{"width", width * scale}, {"height", height * scale}}; }

// A null monitor becomes JSON null, so callers pass on what GDK returns without a check. Each
// monitor is scaled by its own factor, not by that of the window that asked.
Json monitor_json(GdkMonitor* monitor) {
  if (!monitor) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const char* model = gdk_monitor_get_model(monitor);
  return Json{{"name", model ? Json(model) : Json(nullptr)},
              {"position", point(geometry.x, geometry.y, scale)},
              {"size", extent(geometry.width, geometry.height, scale)},
              {"workArea", Json{{"position", point(work.x, work.y, scale)}, {"size", extent(work.width, work.height, scale)}}},
              {"scaleFactor", scale}};
}

// The monitor whose physical rectangle holds the physical point, if any.
GdkMonitor* monitor_at_physical(GdkDisplay* display, double x, double y) {
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);
    // Left and top edges belong to the monitor, right and bottom edges do not, so side-by-side
    // monitors do not both claim a border. With scale 1 and two monitors 1920 wide, x = 1920 is on
    // the second. Should scaled rectangles overlap, the lowest index wins.
    if (x >= double(g.x) * scale && x < double(g.x + g.width) * scale && y >= double(g.y) * scale &&
        y < double(g.y + g.height) * scale)
      return monitor;
  }
  return nullptr;
}

bool has_state(GtkWindow* window, GdkWindowState flag) {
  // There is no GdkWindow until the widget is realized; until then each state reads as false.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  return gdk && (gdk_window_get_state(gdk) & flag) != 0;
}

// Whether the window is kept above the others. On X11 the window manager's
// _NET_WM_STATE says so: GDK records "above" only for a keep-above asked for
// before the window was mapped, not one the window manager (or its user)
// sets later. Elsewhere GDK's own state is all there is.
bool kept_above(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk) return false;
  // Looked up by name, so no X11 header is needed. The lookup runs once, and by then a GdkWindow
  // exists, so the type is already registered if the X11 backend is in use; otherwise the result
  // is 0.
  static const GType x11_window = g_type_from_name("GdkX11Window");
  if (!x11_window || !G_TYPE_CHECK_INSTANCE_TYPE(gdk, x11_window)) return has_state(window, GDK_WINDOW_STATE_ABOVE);
  GdkAtom type = GDK_NONE;
  gint format = 0;
  gint length = 0;
  guchar* data = nullptr;
  if (!gdk_property_get(gdk, gdk_atom_intern_static_string("_NET_WM_STATE"), gdk_atom_intern_static_string("ATOM"), 0,
                        1024, FALSE, &type, &format, &length, &data))
    return false;  // no state at all
  const GdkAtom above = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
  const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
  bool found = false;
  // GDK hands ATOM data back as an array of GdkAtom and gives its length in bytes: with 8-byte
  // atoms, a length of 24 means three entries.
  for (std::size_t i = 0; i < std::size_t(length) / sizeof(GdkAtom); ++i) found = found || atoms[i] == above;
  // gdk_property_get allocates the data and leaves it to the caller to free.
  g_free(data);
  return found;
}

// The live web window of the command's target label.
Result<std::shared_ptr<WebWindow>> target_window(App& app, const Invocation& call, const std::string& command) {
  auto label = target_label(call, command);
  if (!label) return err(label.error());
  auto window = impl_of(app).find_window(*label);
  // A window that is closing can still be found by label. It is refused with the same error as an
  // unknown label, so the getters can use the native window without a null check.
  if (!window || !window->alive() || !window->native_window() || !window->web_view())
    return err(window_not_found(*label));
  return window;
}

using Getter = std::function<Result<Json>(WebWindow&, const Invocation&, const std::string& command)>;

// Lets a getter hand over a bool, number, string or null without declaring a return type: the
// argument converts to Json and the lambda already yields Result<Json>.
Result<Json> plain(Json value) { return value; }

// Built on the first call and shared afterwards. A new entry here is enough to add a command,
// since the plugin's invoke finds getters by name.
const std::map<std::string, Getter, std::less<>>& window_getters() {
  static const std::map<std::string, Getter, std::less<>> getters = {
      {"scale_factor", [](WebWindow& w, auto&, auto&) { return plain(gtk_widget_get_scale_factor(GTK_WIDGET(w.native_window()))); }},
      {"inner_position",
       [](WebWindow& w, auto&, auto&) {
         // The origin of the window's content on the screen, without the frame; it stays (0, 0)
         // while the window is not realized.
         int x = 0, y = 0;
         if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.native_window()))) gdk_window_get_origin(gdk, &x, &y);
         return plain(point(x, y, gtk_widget_get_scale_factor(GTK_WIDGET(w.native_window()))));
       }},
      {"outer_position",
       [](WebWindow& w, auto&, auto&) {
         // Frame extents include the window manager's decorations, which is what sets the outer
         // values apart from the inner ones. Without a GdkWindow the rectangle stays zero.
         GdkRectangle r{};
         if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.native_window()))) gdk_window_get_frame_extents(gdk, &r);
         return plain(point(r.x, r.y, gtk_widget_get_scale_factor(GTK_WIDGET(w.native_window()))));
       }},
      {"inner_size",
       [](WebWindow& w, auto&, auto&) {
         GtkWidget* widget = GTK_WIDGET(w.native_window());
         GdkWindow* gdk = gtk_widget_get_window(widget);
         // The GdkWindow has the current size; before it exists, the widget's allocation stands
         // in.
         int width = gdk ? gdk_window_get_width(gdk) : gtk_widget_get_allocated_width(widget);
         int height = gdk ? gdk_window_get_height(gdk) : gtk_widget_get_allocated_height(widget);
         return plain(extent(width, height, gtk_widget_get_scale_factor(widget)));
       }},
      {"outer_size",
       [](WebWindow& w, auto&, auto&) {
         GdkRectangle r{};
         if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.native_window()))) gdk_window_get_frame_extents(gdk, &r);
         return plain(extent(r.width, r.height, gtk_widget_get_scale_factor(GTK_WIDGET(w.native_window()))));
       }},
      {"is_fullscreen", [](WebWindow& w, auto&, auto&) { return plain(has_state(w.native_window(), GDK_WINDOW_STATE_FULLSCREEN)); }},
      {"is_minimized", [](WebWindow& w, auto&, auto&) { return plain(has_state(w.native_window(), GDK_WINDOW_STATE_ICONIFIED)); }},
      {"is_maximized", [](WebWindow& w, auto&, auto&) { return plain(bool(gtk_window_is_maximized(w.native_window()))); }},
      {"is_focused", [](WebWindow& w, auto&, auto&) { return plain(bool(gtk_window_is_active(w.native_window()))); }},
      {"is_decorated", [](WebWindow& w, auto&, auto&) { return plain(bool(gtk_window_get_decorated(w.native_window()))); }},
      {"is_resizable", [](WebWindow& w, auto&, auto&) { return plain(bool(gtk_window_get_resizable(w.native_window()))); }},
      // GTK has no switch of its own for these two: a window that can be
      // resized can be maximized, and a normal (not dialog) window minimized.
      {"is_maximizable", [](WebWindow& w, auto&, auto&) { return plain(bool(gtk_window_get_resizable(w.native_window()))); }},
      {"is_minimizable",
       [](WebWindow& w, auto&, auto&) {
         return plain(gtk_window_get_type_hint(w.native_window()) == GDK_WINDOW_TYPE_HINT_NORMAL);
       }},
      {"is_closable", [](WebWindow& w, auto&, auto&) { return plain(bool(gtk_window_get_deletable(w.native_window()))); }},
      {"is_visible", [](WebWindow& w, auto&, auto&) { return plain(bool(gtk_widget_get_visible(GTK_WIDGET(w.native_window())))); }},
      {"is_enabled", [](WebWindow& w, auto&, auto&) { return plain(bool(gtk_widget_get_sensitive(GTK_WIDGET(w.native_window())))); }},
      {"is_always_on_top", [](WebWindow& w, auto&, auto&) { return plain(kept_above(w.native_window())); }},
      {"title",
       [](WebWindow& w, auto&, auto&) {
         // GTK returns null for a window without a title; the page gets an empty string instead.
         const char* title = gtk_window_get_title(w.native_window());
         return plain(title ? title : "");
       }},
      {"theme",
       [](WebWindow& w, auto&, auto&) {
         gboolean dark = FALSE;
         // Reads the application's dark preference from the GTK settings, not the name of the
         // theme in use.
         g_object_get(gtk_widget_get_settings(GTK_WIDGET(w.native_window())), "gtk-application-prefer-dark-theme", &dark,
                      nullptr);
         return plain(dark ? "dark" : "light");
       }},
      {"current_monitor",
       [](WebWindow& w, auto&, auto&) {
         GtkWidget* widget = GTK_WIDGET(w.native_window());
         GdkWindow* gdk = gtk_widget_get_window(widget);
         // A window that is not realized is on no monitor yet, so the answer is null and not an
         // error.
         if (!gdk) return plain(nullptr);
         return plain(monitor_json(gdk_display_get_monitor_at_window(gtk_widget_get_display(widget), gdk)));
       }},
      {"primary_monitor",
       [](WebWindow& w, auto&, auto&) {
         // GDK may know no primary monitor, as on Wayland; the page then gets null.
         return plain(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(GTK_WIDGET(w.native_window())))));
       }},
      {"available_monitors",
       [](WebWindow& w, auto&, auto&) {
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.native_window()));
         Json list = Json::array();
         for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
           list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
         return plain(std::move(list));
       }},
      {"monitor_from_point",
       [](WebWindow& w, const Invocation& call, const std::string& command) -> Result<Json> {
         // Coordinates are physical pixels. They are checked in turn, so a call lacking both is
         // rejected with the error for x.
         CommandArgs args(command, call.args);
         auto x = args.number("x");
         if (!x) return err(x.error());
         auto y = args.number("y");
         if (!y) return err(y.error());
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.native_window()));
         // A point outside the monitors resolves to null; it does not reject the call.
         return monitor_json(monitor_at_physical(display, *x, *y));
       }},
      {"cursor_position",
       [](WebWindow& w, auto&, auto&) -> Result<Json> {
         GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w.native_window()));
         GdkSeat* seat = gdk_display_get_default_seat(display);
         GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
         if (!pointer) return err("this display has no pointer");
         // Application pixels as doubles: at scale 2 an odd physical
         // position is a half pixel, which an integer position drops.
         double x = 0, y = 0;
         gdk_device_get_position_double(pointer, nullptr, &x, &y);
         // Rounds down, not towards zero: -0.5 has to become -1, which lies left of or above the
         // origin, where a plain cast would give 0.
         GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, int(std::floor(x)), int(std::floor(y)));
         const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
         // Scaled first and rounded last, so half pixels survive: 100.5 at scale 2 gives 201.
         return Json{{"x", std::lround(x * scale)}, {"y", std::lround(y * scale)}};
       }},
      // Android activities and iOS scenes have no counterpart here.
      {"activity_name", [](WebWindow&, auto&, auto&) { return plain(nullptr); }},
      {"scene_identifier", [](WebWindow&, auto&, auto&) { return plain(nullptr); }},
      {"internal_toggle_maximize",
       [](WebWindow& w, auto&, auto&) {
         GtkWindow* window = w.native_window();
         // The same condition that is_maximizable reports; a window of fixed size is left as it is
         // and the call still resolves with null.
         if (gtk_window_get_resizable(window)) {
           if (gtk_window_is_maximized(window))
             gtk_window_unmaximize(window);
           else
             gtk_window_maximize(window);
         }
         return plain(nullptr);
       }},
  };
  return getters;
}

void answer(Invocation& call, Result<Json> value) {
  if (value)
    call.responder.resolve(*value);
  else
    call.responder.reject(value.error());
}

// Holds no state of its own: each answer is read from the application and GTK at the time of the
// call.
class WindowPlugin final : public Plugin {
 public:
  std::string name() const override { return "window"; }

  bool invoke(App& app, const std::string& command, Invocation& call) override {
    // Handled ahead of the table because it concerns no single window and so needs no target
    // label.
    if (command == "get_all_windows") {
      Json labels = Json::array();
      for (auto& w : impl_of(app).all_windows())
        if (w->alive()) labels.push_back(w->label());
      call.responder.resolve(labels);
      return true;
    }
    auto getter = window_getters().find(command);
    // Checked before the target is looked up, so an unknown command is reported as unknown and not
    // as a missing window.
    if (getter == window_getters().end()) return false;
    auto window = target_window(app, call, command);
    if (!window) {
      call.responder.reject(window.error());
      return true;
    }
    // `window` holds a shared reference, so the WebWindow object outlives the getter.
    answer(call, getter->second(**window, call, command));
    return true;
  }
};

// Serves the web view inside each window. A window has one web view under the same label, which is
// why the list repeats the label as windowLabel.
class WebviewPlugin final : public Plugin {
 public:
  std::string name() const override { return "webview"; }

  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command == "get_all_webviews") {
      Json views = Json::array();
      for (auto& w : impl_of(app).all_windows())
        if (w->alive() && w->web_view()) views.push_back(Json{{"label", w->label()}, {"windowLabel", w->label()}});
      call.responder.resolve(views);
      return true;
    }
    // A command added to the chain below must be named here too, or it is turned away; the final
    // else takes whatever is left, at present the inspector toggle.
    if (command != "webview_position" && command != "webview_size" && command != "internal_toggle_devtools")
      return false;
    auto window = target_window(app, call, command);
    if (!window) {
      call.responder.reject(window.error());
      return true;
    }
    GtkWidget* view = GTK_WIDGET((*window)->web_view());
    const int scale = gtk_widget_get_scale_factor(view);
    if (command == "webview_position") {
      int x = 0, y = 0;
      // GTK stores nothing when the widgets are not realized, so the zeros above are then the
      // answer. A view 28 application pixels below the window's top gives y = 56 at scale 2.
      gtk_widget_translate_coordinates(view, GTK_WIDGET((*window)->native_window()), 0, 0, &x, &y);
      call.responder.resolve(point(x, y, scale));
    } else if (command == "webview_size") {
      call.responder.resolve(extent(gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view), scale));
    } else {
      answer(call, toggle_devtools((*window)->web_view()));
    }
    return true;
  }

 private:
  // The parameter is unused when VAXO_DEVELOPMENT is not defined, hence the attribute.
  static Result<Json> toggle_devtools([[maybe_unused]] WebKitWebView* view) {
#ifdef VAXO_DEVELOPMENT
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // This is the view that displays the inspector, not the page being inspected, so null means
    // that the inspector is not open.
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return Json(nullptr);
#else
    return err("the web inspector is available in development builds only");
#endif
  }
};

}  // namespace

std::shared_ptr<Plugin> window_plugin() { return std::make_shared<WindowPlugin>(); }
std::shared_ptr<Plugin> webview_plugin() { return std::make_shared<WebviewPlugin>(); }

}  // namespace vaxo
