#pragma once
// Internal: the actions the framework carries out itself for a menu item, on
// the window the item was chosen in: window operations, the web view's editing
// commands and the about box. None and Quit belong to the application, which
// handles them before it comes here.

#include "framework/app_config.hpp"
#include "framework/menu.hpp"

namespace vaxo {

class WebWindow;

// `window` may be null (an item chosen with no window): then only the about
// box shows, without a parent.
void run_menu_action(MenuAction action, WebWindow* window, const FrameworkConfig& config);

}  // namespace vaxo
