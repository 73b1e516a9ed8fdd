/*
 * Wraps an image's RGBA pixels in a GdkPixbuf without copying them and saves that as a PNG file,
 * returning failures as a Status.
 */
#include "framework/gtk/png_writer.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/glib_ref.hpp"

namespace vaxo {

// Rows must be packed without padding: an image 100 pixels wide is read at 400 bytes a row.
Status write_png(const Image& image, const std::filesystem::path& path) {
  if (image.width() == 0 || image.height() == 0) return err("the image is empty");
  // The pixbuf borrows the pixels for the length of this call.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      reinterpret_cast<const guchar*>(image.rgba().data()), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width()),
      static_cast<int>(image.height()), static_cast<int>(image.width() * 4), nullptr, nullptr));
  if (!pixbuf) return err("the image could not be wrapped");
  GError* raw = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw, nullptr)) {
    // Takes ownership of the GError, so it is freed after its message is used.
    GErrorPtr error(raw);
    return err(error ? error->message : "the PNG could not be written");
  }
  return {};
}

}  // namespace vaxo
