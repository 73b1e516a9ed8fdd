/*
 * Hands the embedded PNG to the framework's loader and returns its result unchanged.
 */
#include "config/window_icon.hpp"

#include "config/embedded_data.hpp"

namespace vaxo {

std::optional<RgbaImage> load_default_window_icon() { return load_window_icon(generated::kWindowIconPng); }

}  // namespace vaxo
