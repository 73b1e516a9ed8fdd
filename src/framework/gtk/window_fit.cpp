#include "framework/gtk/window_fit.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/glib_ref.hpp"

namespace vaxo {
namespace {

constexpr const char* kFrameExtents = "_NET_FRAME_EXTENTS";

// What a window manager's frame adds to a window's width (left and right
// together) and height (top and bottom), in application pixels.
struct Frame {
  int width = 0, height = 0;
};

int application_pixels(long device, int scale) { return static_cast<int>((device + scale - 1) / scale); }

// Room for a title bar and borders as window managers commonly draw them (in
// device pixels: most draw their frames unscaled), kept until the window
// manager reports the frame it draws.
Frame usual_frame(int scale) { return {application_pixels(8 + 8, scale), application_pixels(40 + 8, scale)}; }

// The frame the window manager reports for `window`; none until it has.
std::optional<Frame> reported_frame(GdkWindow* window) {
  GdkAtom type = GDK_NONE;
  gint format = 0, length = 0;
  guchar* raw = nullptr;
  const gboolean found = gdk_property_get(window, gdk_atom_intern_static_string(kFrameExtents),
                                          gdk_atom_intern_static_string("CARDINAL"), 0, 4 * 4, FALSE, &type,
                                          &format, &length, &raw);
  const std::unique_ptr<guchar, GFreeDeleter> data(raw);
  // Left, right, top, bottom; items of format 32 come as longs.
  long sides[4];
  if (!found || format != 32 || length != static_cast<gint>(sizeof sides)) return std::nullopt;
  std::memcpy(sides, data.get(), sizeof sides);
  if (std::any_of(std::begin(sides), std::end(sides), [](long side) { return side < 0; })) return std::nullopt;
  const int scale = gdk_window_get_scale_factor(window);
  return Frame{application_pixels(sides[0] + sides[1], scale), application_pixels(sides[2] + sides[3], scale)};
}

// The work area of the monitor the window is on; before it is shown, of the
// monitor a new window opens on (the primary one, else the first). Empty when
// the display has no monitor.
GdkRectangle work_area_of(GtkWindow* window) {
  GdkRectangle area{};
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* shown = gtk_widget_get_mapped(GTK_WIDGET(window)) ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  GdkMonitor* monitor =
      shown ? gdk_display_get_monitor_at_window(display, shown) : gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) gdk_monitor_get_workarea(monitor, &area);
  return area;
}

// Sizes `window` so that it fits, with `frame` around it, in the work area,
// and centres it there when asked.
void fit(GtkWindow* window, const WindowSize& size, const Frame& frame) {
  const GdkRectangle area = work_area_of(window);
  const int room_width = area.width - frame.width, room_height = area.height - frame.height;
  const auto fitted = [](int asked, int room) { return room > 0 ? std::min(asked, room) : asked; };
  if (size.min_width || size.min_height) {
    GdkGeometry hints{};
    hints.min_width = fitted(size.min_width.value_or(1), room_width);
    hints.min_height = fitted(size.min_height.value_or(1), room_height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  const int width = fitted(size.width, room_width), height = fitted(size.height, room_height);
  if (gtk_widget_get_realized(GTK_WIDGET(window))) gtk_window_resize(window, width, height);
  else gtk_window_set_default_size(window, width, height);
  // The frame's top-left corner goes where the window is moved to (GTK's
  // default gravity is north-west).
  if (size.center && area.width > 0 && area.height > 0)
    gtk_window_move(window, area.x + std::max(0, (room_width - width) / 2),
                    area.y + std::max(0, (room_height - height) / 2));
}

struct Fitting {
  WindowSize size;
  bool fitted_to_frame = false;
};

// Fits the window again, once, when the window manager first reports its
// frame; later reports (a maximized window's, say) leave the user's size alone.
gboolean on_property_notify(GtkWidget* widget, GdkEventProperty* event, gpointer data) {
  auto* fitting = static_cast<Fitting*>(data);
  if (fitting->fitted_to_frame || event->state != GDK_PROPERTY_NEW_VALUE ||
      event->atom != gdk_atom_intern_static_string(kFrameExtents))
    return FALSE;
  if (const auto frame = reported_frame(event->window)) {
    fitting->fitted_to_frame = true;
    fit(GTK_WINDOW(widget), fitting->size, *frame);
  }
  return FALSE;
}

}  // namespace

void fit_window_to_screen(GtkWindow* window, const WindowSize& size) {
  fit(window, size, usual_frame(gtk_widget_get_scale_factor(GTK_WIDGET(window))));
  gtk_widget_add_events(GTK_WIDGET(window), GDK_PROPERTY_CHANGE_MASK);
  g_signal_connect_data(window, "property-notify-event", G_CALLBACK(on_property_notify), new Fitting{size},
                        [](gpointer fitting, GClosure*) { delete static_cast<Fitting*>(fitting); }, GConnectFlags{});
}

}  // namespace vaxo
