#pragma once
// Internal: images written as PNG files through GdkPixbuf (tray icons).

#include <filesystem>

#include "framework/plugins/image.hpp"

namespace vaxo {

// A PngWriter: the image's straight RGBA pixels as a PNG file at `path`.
Status write_png(const Image& image, const std::filesystem::path& path);

}  // namespace vaxo
