#pragma once
// Internal: the default icon of every window.

#include <optional>

#include "framework/app_config.hpp"

namespace vaxo {

// Main thread. Sets the default window icon from tightly packed RGBA; absent
// or malformed (size not width x height x 4): no icon (a warning for malformed).
void install_default_window_icon(const std::optional<RgbaImage>& icon);

}  // namespace vaxo
