#pragma once
// Menus a page builds: a tree of nodes, each a resource the page names by id.
// A top-level menu holds items; a submenu is an item that holds items; the
// other items are normal, check, icon and separator items. Nodes are shared,
// not copied: one submenu may sit in two menus, and a change shows in both.
// A node never contains itself, however deep.
//
// A menu the page gets from `create_default` is the application's own menu:
// its items keep their behaviour (the framework's actions, the program's
// menu events); only the page's own items send their activation to the page.
//
// Platform-free. Nodes are read and changed on the main thread only.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/plugins/image.hpp"
#include "framework/menu.hpp"
#include "framework/resources/resources.hpp"
#include "support/result.hpp"

namespace vaxo {

class MenuNode final : public Resource, public std::enable_shared_from_this<MenuNode> {
 public:
  enum class Kind { Menu, Submenu, Normal, Check, Icon, Separator, Predefined };

  static constexpr std::string_view kMenuKind = "menu";
  static constexpr std::string_view kItemKind = "menu item";

  MenuNode(Kind kind, PageRef owner) : kind_(kind), owner_(std::move(owner)) {}

  // "menu" for menus and submenus, "menu item" for the rest.
  std::string_view kind() const override { return holds_items() ? kMenuKind : kItemKind; }
  Kind node_kind() const { return kind_; }
  bool holds_items() const { return kind_ == Kind::Menu || kind_ == Kind::Submenu; }
  const PageRef& owner() const { return owner_; }

  // The page's own name for an item (sent back when it is activated).
  std::optional<std::string> id;
  std::string text;
  bool enabled = true;
  bool checked = false;                     // check items
  std::optional<std::string> accelerator;  // GTK accelerator syntax
  std::shared_ptr<const Image> icon;        // icon items
  // An item of the application's menu: what the framework does with it.
  std::optional<MenuItem> application_item;
  std::vector<std::shared_ptr<MenuNode>> items;  // menus and submenus

  // The id the page last got for this node (0: none yet).
  ResourceId rid = 0;

  // Whether `node` is this node or lies anywhere below it. Each node shared
  // in several places is looked at once.
  bool contains(const MenuNode& node) const;
  // The first node below this one (depth first) whose id is `id`; each
  // shared node looked at once.
  std::shared_ptr<MenuNode> find(std::string_view id) const;

 private:
  Kind kind_;
  PageRef owner_;
};

std::string_view menu_kind_name(MenuNode::Kind kind);
std::optional<MenuNode::Kind> parse_menu_kind(std::string_view name);

// Which settings a kind of node has.
bool has_text(MenuNode::Kind kind);         // submenu, normal, check, icon, predefined
bool has_enabled(MenuNode::Kind kind);      // the same
bool has_accelerator(MenuNode::Kind kind);  // normal, check, icon, predefined
// The page's error for a setting that a node does not have.
std::string menu_setting_error(ResourceId rid, MenuNode::Kind kind, std::string_view setting);

// A menu or submenu holds at most this many items.
inline constexpr std::size_t kMaxMenuItems = 1000;
// A menu shown (as a menu bar or a popup) has at most this many items in all,
// counting every submenu each time it shows (a shared submenu shows once per
// place): the toolkit builds one widget for each.
inline constexpr std::size_t kMaxShownMenuItems = 10000;
std::string too_many_menu_items_error();
std::string too_many_shown_menu_items_error();

// Adds `items` to `menu` at `position` (clamped to the end): every one must be
// an item (not a top-level menu) and must not contain `menu`, and the menu
// must stay within kMaxMenuItems.
Status insert_menu_items(MenuNode& menu, std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items);

// How many items `menu` shows in all (as kMaxShownMenuItems counts them), or
// more than `limit` once that many are counted. Stops there: never slower than
// the limit, however much the menu shares.
std::size_t shown_menu_items(const MenuNode& menu, std::size_t limit);

// The application's menu as a page menu owned by `owner`.
std::shared_ptr<MenuNode> menu_from_application(const Menu& menu, const PageRef& owner);

}  // namespace vaxo
