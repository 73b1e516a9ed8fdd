/*
 * Appends the update item to the Help submenu, found by its id; a second call would add a
 * duplicate.
 */
#include "shell/update/app_menu.hpp"

namespace vaxo {

Menu with_check_for_updates(Menu menu) {
  MenuItem* help = menu.find(kHelpSubmenuId);
  if (!help || !help->is_submenu()) return menu;
  help->items.push_back(MenuItem::item(std::string(kCheckForUpdatesId), std::string(kCheckForUpdatesText)));
  return menu;
}

}  // namespace vaxo
