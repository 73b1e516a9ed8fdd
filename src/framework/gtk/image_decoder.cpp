/*
 * Decodes an image in three stages: the encoded data is fed to a GdkPixbuf loader, the result is
 * brought to RGBA, and its rows are packed into an Image. While the data is being fed,
 * on_size_prepared may refuse the size; it leaves its verdict in the SizeCheck that decode_image
 * shares with it, and the feeding stops.
 */
#include "framework/gtk/image_decoder.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <fmt/format.h>

#include <cstring>

#include "platform/glib_ref.hpp"

namespace vaxo {

namespace {

// Lives on decode_image's stack and borrows the limits and the admission function, so the signal
// handler must not run after that call.
struct SizeCheck {
  const ImageLimits* limits;
  const ImageAdmission* admit;
  Status status;
};

void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  check->status = check_image_size(width > 0 ? width : 0, height > 0 ? height : 0, *check->limits);
  // `admit` is asked only when the limits have passed and only when it holds a function; its
  // default is empty.
  if (check->status && *check->admit)
    check->status = (*check->admit)(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  // A size of nothing makes the format's loader stop before it allocates the
  // image (scaling to 1x1 would still decode at full size first).
  if (!check->status) gdk_pixbuf_loader_set_size(loader, 0, 0);
}

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

// The PNG loader shows whatever rows arrived and reports no error for data
// that stops early, so a PNG must hold its chunks whole up to the end marker.
bool png_is_whole(std::string_view png) {
  std::size_t at = kPngSignature.size();
  // A chunk is 4 bytes of length, 4 of type, the data and a 4-byte checksum, so 12 bytes is the
  // smallest. With 13 data bytes in the first chunk, `at` goes from 8 to 8 + 12 + 13 = 33. The
  // caller has checked the signature, so `at` starts within the data and the subtraction cannot
  // wrap.
  while (png.size() - at >= 12) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + i])); };
    const std::uint64_t length = (byte(0) << 24) | (byte(1) << 16) | (byte(2) << 8) | byte(3);
    if (length > 0x7fffffffu || length + 12 > png.size() - at) return false;
    if (png.substr(at + 4, 4) == "IEND") return true;
    at += 12 + length;
  }
  return false;
}

}  // namespace

Result<std::shared_ptr<Image>> decode_image(std::string_view encoded, const ImageLimits& limits,
                                            const ImageAdmission& admit) {
  if (encoded.size() > limits.max_encoded_bytes)
    return err(fmt::format("the image data is too large (at most {} bytes)", limits.max_encoded_bytes));
  GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  SizeCheck check{&limits, &admit, {}};
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size_prepared), &check);

  GError* raw_error = nullptr;
  constexpr std::size_t kChunk = 64 * 1024;
  bool written = true;
  for (std::size_t at = 0; at < encoded.size() && check.status; at += kChunk) {
    const std::size_t n = std::min(kChunk, encoded.size() - at);
    if (!gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(encoded.data() + at), n, &raw_error)) {
      written = false;
      break;
    }
  }
  GErrorPtr write_error(raw_error);
  // write_error owns the first error now; GLib needs the variable null before it stores another.
  raw_error = nullptr;
  // Closed in every case: the loader insists on it.
  const bool closed = gdk_pixbuf_loader_close(loader.get(), written ? &raw_error : nullptr);
  GErrorPtr close_error(raw_error);
  g_signal_handlers_disconnect_by_data(loader.get(), &check);

  // A refused size also stops the loader, so this comes before the loader's errors and reports the
  // real reason.
  if (!check.status) return err(check.status.error());
  if (encoded.starts_with(kPngSignature) && !png_is_whole(encoded))
    return err("the image could not be decoded: the PNG data ends before its end marker");
  if (!written || !closed) {
    const GError* e = write_error ? write_error.get() : close_error.get();
    return err(fmt::format("the image could not be decoded: {}", e ? e->message : "unknown format"));
  }
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!decoded) return err("the image could not be decoded: no image in the data");
  // Pixels as RGBA with 8 bits a channel.
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_get_has_alpha(decoded) ? GDK_PIXBUF(g_object_ref(decoded))
                                                                  : gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4)
    return err("the image could not be decoded: an unsupported pixel format");
  const int width = gdk_pixbuf_get_width(pixbuf.get());
  const int height = gdk_pixbuf_get_height(pixbuf.get());
  // Checks the decoded image itself before a buffer of its size is allocated.
  if (auto size = check_image_size(width > 0 ? width : 0, height > 0 ? height : 0, limits); !size)
    return err(size.error());
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  const std::size_t row = static_cast<std::size_t>(width) * 4;
  std::string rgba(row * static_cast<std::size_t>(height), '\0');
  // Copied row by row because the pixbuf may pad its rows: `stride` can be larger than `row`,
  // while the Image gets its rows without gaps.
  for (int y = 0; y < height; ++y)
    std::memcpy(rgba.data() + row * static_cast<std::size_t>(y), pixels + static_cast<std::ptrdiff_t>(y) * stride, row);
  return Image::from_rgba(std::move(rgba), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                          limits);
}

}  // namespace vaxo
