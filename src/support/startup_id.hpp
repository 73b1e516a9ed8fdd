#pragma once
// A startup id (X11 startup notification, e.g. "launcher-42-host-prog-1_TIME12345")
// or an activation token (Wayland xdg-activation): the text another process
// hands us so that the window it asks for may take the focus. It comes from
// outside, so it is used only as such an id and only when it looks like one:
// bounded in length, valid UTF-8, no control characters.

#include <cstddef>
#include <string_view>

#include "support/utf8.hpp"

namespace vaxo {

inline constexpr std::size_t kMaxStartupIdBytes = 512;

inline bool is_acceptable_startup_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxStartupIdBytes || !utf8_valid(id)) return false;
  for (char c : id) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

}  // namespace vaxo
