#pragma once
// Images the page makes: straight (not premultiplied) 8-bit RGBA pixels, row
// by row from the top left, no padding. Made from pixels, from encoded bytes
// (PNG, JPEG and the other formats the decoder knows) or from a regular file;
// every way in is size-capped, so a page cannot make the program hold or
// decode more than a bounded image. The decoded pixels of all the images of
// one document share a budget: an image is charged before its pixels are
// allocated, and the charge is given back when the image goes (its id closed
// and nothing else holding it, the document replaced, the web process lost).
// A file is read only when the user picked it (picked_files.hpp).
// Platform-free: the decoder is supplied by the GTK side.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "framework/resources/resources.hpp"
#include "support/result.hpp"

namespace vaxo {

struct ImageLimits {
  std::uint32_t max_side = 16384;           // pixels on either side
  std::uint64_t max_pixels = 4096ull * 4096;  // 64 MiB of RGBA
  std::uint64_t max_encoded_bytes = 16ull << 20;
  std::uint64_t max_document_bytes = 256ull << 20;  // decoded RGBA of one document's images
};

class Image final : public Resource {
 public:
  static constexpr std::string_view kKind = "image";

  // Checks the size against `limits` and the byte count against it.
  static Result<std::shared_ptr<Image>> from_rgba(std::string rgba, std::uint32_t width, std::uint32_t height,
                                                  const ImageLimits& limits = {});

  std::string_view kind() const override { return kKind; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  const std::string& rgba() const { return rgba_; }

  // What keeps the image's pixels charged to its document's budget; it is
  // dropped with the image.
  void hold_charge(std::shared_ptr<const void> charge) { charge_ = std::move(charge); }

 private:
  Image(std::string rgba, std::uint32_t width, std::uint32_t height)
      : rgba_(std::move(rgba)), width_(width), height_(height) {}
  std::string rgba_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::shared_ptr<const void> charge_;
};

// The error for a size over the limits (decoders report it before decoding).
Status check_image_size(std::uint64_t width, std::uint64_t height, const ImageLimits& limits);

// Asked with an image's size once it is known and within the limits, before
// its pixels are allocated; an error stops the decoding with that error.
using ImageAdmission = std::function<Status(std::uint32_t width, std::uint32_t height)>;

// Decodes an encoded image into RGBA, refusing one whose size is over the
// limits, or that `admit` refuses, before its pixels are decoded. Any thread.
using ImageDecoder = std::function<Result<std::shared_ptr<Image>>(std::string_view encoded, const ImageLimits& limits,
                                                                  const ImageAdmission& admit)>;

// Reads the regular file `path` (absolute; a link as its last component, a
// FIFO or a device refused without waiting) of at most `limits.max_encoded_bytes`.
Result<std::string> read_image_file(const std::string& path, const ImageLimits& limits);

// The framework's "image" plugin. The commands that take, decode or hand out
// pixels run on a thread of their own.
std::shared_ptr<Plugin> make_image_plugin(ImageDecoder decoder, ImageLimits limits = {});

}  // namespace vaxo
