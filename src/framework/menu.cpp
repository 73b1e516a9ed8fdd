/*
 * Builds the menu model as plain values, without touching GTK. The factories fill in a default
 * MenuItem and leave the fields they do not name at their defaults. default_app_menu() nests such
 * items into submenus, and a program can then reach a top-level entry through Menu::find() to
 * change it.
 */
#include "framework/menu.hpp"

#include <fmt/format.h>

namespace vaxo {

// The action stays None, so an activation is reported to the program under this id.
MenuItem MenuItem::item(std::string id, std::string text, bool enabled, std::optional<std::string> accelerator) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::predefined(MenuAction action, std::string text, std::optional<std::string> accelerator) {
  MenuItem m;
  // The id comes from the enumerator's position, so reordering MenuAction changes it: Quit is 1
  // and gives "__desktop.action.1". Two items with the same action share one id.
  m.id = fmt::format("__desktop.action.{}", static_cast<int>(action));
  m.text = std::move(text);
  m.action = action;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::submenu(std::string id, std::string text, std::vector<MenuItem> items) {
  MenuItem m;
  m.kind = Kind::Submenu;
  m.id = std::move(id);
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::Separator;
  return m;
}

// Searches the top level alone, not inside submenus. The pointer goes into the items vector, so
// adding or removing a top-level entry can leave it dangling.
MenuItem* Menu::find(std::string_view id) {
  for (auto& item : items)
    if (item.id == id) return &item;
  return nullptr;
}

// The non-const overload modifies nothing, which is what lets this one borrow it through the cast.
const MenuItem* Menu::find(std::string_view id) const { return const_cast<Menu*>(this)->find(id); }

Menu default_app_menu(std::string_view product_name) {
  Menu menu;
  // Edit items carry no accelerators: the web view handles its own shortcuts,
  // and a menu accelerator would take the keys away from text fields.
  menu.items.push_back(MenuItem::submenu("__desktop.file", "_File",
                                         {MenuItem::predefined(MenuAction::CloseWindow, "Close Window", "<Primary>w"),
                                          MenuItem::separator(),
                                          MenuItem::predefined(MenuAction::Quit, "Quit", "<Primary>q")}));
  menu.items.push_back(MenuItem::submenu("__desktop.edit", "_Edit",
                                         {MenuItem::predefined(MenuAction::Undo, "Undo"),
                                          MenuItem::predefined(MenuAction::Redo, "Redo"), MenuItem::separator(),
                                          MenuItem::predefined(MenuAction::Cut, "Cut"),
                                          MenuItem::predefined(MenuAction::Copy, "Copy"),
                                          MenuItem::predefined(MenuAction::Paste, "Paste"),
                                          MenuItem::predefined(MenuAction::SelectAll, "Select All")}));
  menu.items.push_back(MenuItem::submenu("__desktop.window", "_Window",
                                         {MenuItem::predefined(MenuAction::Minimize, "Minimize"),
                                          MenuItem::predefined(MenuAction::Maximize, "Maximize")}));
  // The id is the public constant, so a program can find this submenu and extend it.
  menu.items.push_back(MenuItem::submenu(std::string(kHelpSubmenuId), "_Help",
                                         {MenuItem::predefined(MenuAction::About, fmt::format("About {}", product_name))}));
  return menu;
}

}  // namespace vaxo
