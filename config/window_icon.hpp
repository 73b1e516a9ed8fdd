#pragma once
// The default window icon: the program's own PNG icon, carried in the
// executable, decoded into tightly packed RGBA. A failure is a warning and
// leaves the program without a default icon; it never stops start-up.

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

// The same for the icon built into the program.
std::optional<RgbaImage> load_default_window_icon();

}  // namespace vaxo
