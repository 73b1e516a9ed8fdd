#pragma once
// The default icon of every window: PNG bytes decoded into tightly packed
// RGBA, and that image installed as the windows' default icon. GTK-free
// interface; the implementation uses gdk-pixbuf and GTK (framework/gtk/).

#include <optional>
#include <span>
#include <string_view>

#include "framework/app_config.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr std::string_view kLogTargetImage = "vaxo_security_desktop_lib::framework::image";

// Decodes PNG bytes into red-green-blue-alpha pixels, rows top first, each row
// directly after the previous (width * height * 4 bytes); an image without an
// alpha channel gets alpha 255. The error is "<message> (0x<code>)".
Result<RgbaImage> decode_png_icon(std::span<const unsigned char> png);

// The icon from `png`, or nothing after the warning
// "failed to load the default window icon from the application icon resource:
//  Can not load Image from icon resources: <error>".
std::optional<RgbaImage> load_window_icon(std::span<const unsigned char> png);

// Main thread. Sets the default window icon from tightly packed RGBA; absent
// or malformed (size not width x height x 4): no icon (a warning for malformed).
void install_default_window_icon(const std::optional<RgbaImage>& icon);

}  // namespace vaxo
