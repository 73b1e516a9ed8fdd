#pragma once
// The application menu as a plain model: built and adjusted by the program
// (platform-free, testable without a display), shown by the framework as a
// menu bar in every window.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo {

// Items whose action the framework carries out itself; they never reach the
// menu-event handler.
enum class MenuAction {
  None,  // an item of the program: its id goes to the menu-event handler
  Quit,
  CloseWindow,
  Minimize,
  Maximize,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  About,
};

struct MenuItem {
  enum class Kind { Item, Submenu, Separator };

  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;  // GTK accelerator syntax, e.g. "<Primary>q"
  MenuAction action = MenuAction::None;
  std::vector<MenuItem> items;  // a submenu's entries

  static MenuItem item(std::string id, std::string text, bool enabled = true,
                       std::optional<std::string> accelerator = std::nullopt);
  static MenuItem predefined(MenuAction action, std::string text, std::optional<std::string> accelerator = std::nullopt);
  static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> items);
  static MenuItem separator();

  bool is_submenu() const { return kind == Kind::Submenu; }
};

struct Menu {
  std::vector<MenuItem> items;  // the top-level entries

  // The first top-level entry with this id (submenu or not); null when none.
  MenuItem* find(std::string_view id);
  const MenuItem* find(std::string_view id) const;
};

// Id of the Help submenu of the default menu.
inline constexpr std::string_view kHelpSubmenuId = "__desktop.help";

// The framework's default application menu: File (Close Window, Quit), Edit
// (Undo, Redo, Cut, Copy, Paste, Select All), Window (Minimize, Maximize) and
// Help (About <product>).
Menu default_app_menu(std::string_view product_name);

}  // namespace vaxo
