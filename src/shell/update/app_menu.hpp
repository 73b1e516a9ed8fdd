#pragma once
// The application menu: the framework's default menu with "Check for Updates…"
// appended to its Help submenu.

#include "framework/menu.hpp"

namespace vaxo {

inline constexpr std::string_view kCheckForUpdatesId = "check-for-updates";
inline constexpr std::string_view kCheckForUpdatesText = "Check for Updates\u2026";

// Adds the item to the Help submenu; a menu without one is returned unchanged.
Menu with_check_for_updates(Menu menu);

}  // namespace vaxo
