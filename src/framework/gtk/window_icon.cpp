/*
 * Turns PNG bytes into a plain RGBA image and hands such an image to GTK as the default window
 * icon. Decoding runs the bytes through a gdk-pixbuf loader, checks the pixel format, then copies
 * the pixels into a tightly packed buffer. Loading wraps decoding and turns a failure into a
 * warning and an empty optional, which installing accepts and ignores, so a bad icon does not stop
 * the program.
 */
#include "framework/gtk/window_icon.hpp"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <limits>
#include <memory>

#include "platform/glib_ref.hpp"
#include "support/logger.hpp"

namespace vaxo {
namespace {

// The code is shown as eight hex digits: 3 reads 0x00000003, and a negative code wraps, so -1
// reads 0xFFFFFFFF.
std::string error_text(const GError* e) {
  if (!e) return "unknown error (0x80004005)";
  return fmt::format("{} (0x{:08X})", e->message ? e->message : "", static_cast<unsigned>(e->code));
}

}  // namespace

Result<RgbaImage> decode_png_icon(std::span<const unsigned char> png) {
  if (png.empty()) return err("the icon holds no bytes (0x80004005)");
  GErrorPtr error;
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new_with_type("png", error.out()));
  if (!loader) return err(error_text(error.get()));

  const bool written = gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), error.out());
  // Close in any case: an unclosed loader warns when it is finalized.
  if (!written) {
    // Passes no error slot, so the reason the write failed is still in `error` for the next line.
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    return err(error_text(error.get()));
  }
  // The write can accept a truncated PNG; closing tells the loader that no more bytes follow, and
  // that is when the missing rest is reported.
  if (!gdk_pixbuf_loader_close(loader.get(), error.out())) return err(error_text(error.get()));

  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pixbuf) return err("the icon holds no image (0x80004005)");
  if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB || gdk_pixbuf_get_bits_per_sample(pixbuf) != 8)
    return err("unsupported icon pixel format (0x80070032)");

  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool has_alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // The copy below reads p[3] exactly when there is alpha, so the channel count has to agree with
  // the flag.
  if (width <= 0 || height <= 0 || channels != (has_alpha ? 4 : 3))
    return err("unsupported icon pixel format (0x80070032)");
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);

  RgbaImage image;
  image.width = static_cast<std::uint32_t>(width);
  image.height = static_cast<std::uint32_t>(height);
  // Widened before multiplying, so the product is not computed in int. A 64 x 64 icon takes 16384
  // bytes.
  image.rgba.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* out = image.rgba.data();
  for (int y = 0; y < height; ++y) {
    // Rows may end in padding, so each start comes from the stride: five RGB pixels fill 15 bytes,
    // and a stride of 16 leaves one to skip.
    const guint8* row = pixels + static_cast<std::size_t>(y) * static_cast<std::size_t>(stride);
    for (int x = 0; x < width; ++x) {
      const guint8* p = row + static_cast<std::size_t>(x) * static_cast<std::size_t>(channels);
      *out++ = p[0];
      *out++ = p[1];
      *out++ = p[2];
      *out++ = has_alpha ? p[3] : 255;
    }
  }
  return image;
}

std::optional<RgbaImage> load_window_icon(std::span<const unsigned char> png) {
  auto image = decode_png_icon(png);
  if (!image) {
    log::warn(kLogTargetImage,
              "failed to load the default window icon from the application icon resource: "
              "Can not load Image from icon resources: {}",
              image.error());
    return std::nullopt;
  }
  return std::move(*image);
}

void install_default_window_icon(const std::optional<RgbaImage>& icon) {
  if (!icon) return;
  const std::uint64_t expected = std::uint64_t{icon->width} * icon->height * 4;
  // The 4096 limit also keeps the int casts below in range: the widest row is 16384 bytes.
  if (icon->width == 0 || icon->height == 0 || icon->width > 4096 || icon->height > 4096 ||
      expected != icon->rgba.size()) {
    log::warn(kLogTarget, "The default window icon is malformed ({}x{}, {} bytes); windows get no icon", icon->width,
              icon->height, icon->rgba.size());
    return;
  }
  // g_bytes_new copies the pixels and the pixbuf holds a reference to that copy, so the icon may
  // be freed after this call.
  GBytesPtr bytes(g_bytes_new(icon->rgba.data(), icon->rgba.size()));
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                         static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                         static_cast<int>(icon->width * 4)));
  if (!pixbuf) return;
  gtk_window_set_default_icon(pixbuf.get());
}

}  // namespace vaxo
