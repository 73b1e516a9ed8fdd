#pragma once
// The window or web view a core command is about: its `label` argument, or
// the calling window's own when the page names none. Each window holds one web
// view of the same label. Platform-free.

#include <string>
#include <string_view>

#include "framework/ipc/ipc.hpp"
#include "support/result.hpp"

namespace vaxo {

// "window not found: LABEL"
std::string window_not_found(std::string_view label);

// The `label` argument (absent or null: the caller's own label).
Result<std::string> target_label(const Invocation& call, std::string_view command);

}  // namespace vaxo
