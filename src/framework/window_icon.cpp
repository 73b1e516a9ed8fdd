/*
 * Checks the configured RGBA image and hands it to GTK as the default icon for windows.
 */
#include "framework/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <limits>

#include "support/logger.hpp"

namespace vaxo {

void install_default_window_icon(const std::optional<RgbaImage>& icon) {
  if (!icon) return;
  // Widened first, so the product is computed in 64 bits. A 32x32 icon must hold 4096 bytes.
  const std::uint64_t expected = std::uint64_t{icon->width} * icon->height * 4;
  if (icon->width == 0 || icon->height == 0 || icon->width > 4096 || icon->height > 4096 ||
      expected != icon->rgba.size()) {
    log::warn(kLogTarget, "The default window icon is malformed ({}x{}, {} bytes); windows get no icon", icon->width,
              icon->height, icon->rgba.size());
    return;
  }
  // Copies the pixels, so the icon need not outlive this call. The pixbuf and GTK take their own
  // references, hence both unrefs.
  GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
                                                static_cast<int>(icon->height), static_cast<int>(icon->width * 4));
  g_bytes_unref(bytes);
  if (!pixbuf) return;
  gtk_window_set_default_icon(pixbuf);
  g_object_unref(pixbuf);
}

}  // namespace vaxo
