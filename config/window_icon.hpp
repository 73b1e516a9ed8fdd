#pragma once
// The default window icon: the program's own PNG icon, carried in the
// executable, decoded into tightly packed RGBA. A failure is a warning and
// leaves the program without a default icon; it never stops start-up.

#include <optional>

#include "framework/app_config.hpp"
#include "framework/gtk/window_icon.hpp"

namespace vaxo {

// The icon built into the program, through load_window_icon (its warning
// included).
std::optional<RgbaImage> load_default_window_icon();

}  // namespace vaxo
