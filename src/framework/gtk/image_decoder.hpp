#pragma once
// Internal: encoded images decoded through GdkPixbuf (every format its
// loaders know), into the framework's RGBA images.

#include <string_view>

#include "framework/plugins/image.hpp"

namespace vaxo {

// An ImageDecoder. The size is checked when the loader learns it, before the
// pixels are decoded: a larger image, or one `admit` refuses, is refused
// before its pixels are allocated. A PNG cut short is refused. Any thread.
Result<std::shared_ptr<Image>> decode_image(std::string_view encoded, const ImageLimits& limits,
                                            const ImageAdmission& admit = {});

}  // namespace vaxo
