#pragma once
// Internal: a new window that fits its screen at any scale. What must fit is
// the outer frame, the window manager's decorations included, inside the work
// area of the window's monitor (panels left out). The window manager reports
// its frame (_NET_FRAME_EXTENTS) only once it manages the window, so the first
// size keeps room for a usual frame; when the report comes, the window is
// fitted once more to the frame it really has. A size or least size that fits
// is kept as asked; one that does not gives way to the work area, so the
// whole window stays on screen and the user can still make it smaller.

#include <gtk/gtk.h>

#include <optional>

namespace vaxo {

// Application pixels, the whole window's (a menu bar included).
struct WindowSize {
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
};

// Main thread, before the window is first shown: its first size, least size
// and (when centred) position, and the fitting again when the frame is known.
void fit_window_to_screen(GtkWindow* window, const WindowSize& size);

}  // namespace vaxo
