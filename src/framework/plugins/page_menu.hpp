#pragma once
// Menus a page builds: a tree of nodes, each a resource the page names by id
// once it has met it (a node made inside another has no id until then, so the
// page's ids never keep a closed menu's items alive).
// A top-level menu holds items; a submenu is an item that holds items; the
// other items are normal, check, icon and separator items. Nodes are shared,
// not copied: one submenu may sit in two menus, and a change shows in both.
// A node never contains itself, and no menu nests deeper than kMaxMenuLevels:
// each node knows the nodes that hold it, so an insertion is checked against
// the deepest place its target sits in, in every menu. Walks over nodes may
// therefore recurse: they are never deeper than that limit.
//
// A menu the page gets from `create_default` is the application's own menu:
// its items keep their behaviour (the framework's actions, the program's
// menu events); only the page's own items send their activation to the page.
//
// Platform-free. Nodes are read and changed on the main thread only; the last
// reference to one may go on any thread (the links to its holders are kept
// under a lock of their own).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
  ~MenuNode() override;
  MenuNode(const MenuNode&) = delete;
  MenuNode& operator=(const MenuNode&) = delete;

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

  // The items of a menu or submenu, in order (changed only through
  // insert_menu_items and erase_menu_items).
  const std::vector<std::shared_ptr<MenuNode>>& items() const { return items_; }

  // The id the page last got for this node (0: none yet).
  ResourceId rid = 0;

  // Whether `node` is this node or lies anywhere below it. Each node shared
  // in several places is looked at once.
  bool contains(const MenuNode& node) const;
  // The first node below this one (depth first) whose id is `id`; each
  // shared node looked at once.
  std::shared_ptr<MenuNode> find(std::string_view id) const;

 private:
  friend Status insert_menu_items(MenuNode&, std::size_t, const std::vector<std::shared_ptr<MenuNode>>&);
  friend void erase_menu_items(MenuNode&, std::size_t, std::size_t);
  friend std::shared_ptr<MenuNode> menu_from_application(const Menu&, const PageRef&);

  using Levels = std::unordered_map<const MenuNode*, std::size_t>;
  void place(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items);
  // The levels of the deepest chain of holders above `node` (0: none holds it).
  static std::size_t levels_above(const MenuNode& node, Levels& known);

  Kind kind_;
  PageRef owner_;
  std::vector<std::shared_ptr<MenuNode>> items_;
  // The nodes that hold this one, each with how many places it has there.
  // Plain pointers: a holder keeps this node alive and leaves the map when it
  // goes or lets go of the node.
  std::unordered_map<const MenuNode*, std::size_t> holders_;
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
// A menu with its submenus is at most this many levels deep: the items of a
// top-level menu are its first level, the items of a submenu one level below
// the submenu itself. Far more than a usable menu has (each level opens beside
// the one before it, so a few dozen cross any screen), and few enough that
// walking a menu level by level, ours or the toolkit's, stays shallow.
inline constexpr std::size_t kMaxMenuLevels = 32;
std::string too_many_menu_items_error();
std::string too_many_shown_menu_items_error();
std::string too_deep_menu_error();

// Adds `items` to `menu` at `position` (clamped to the end): every one must be
// an item (not a top-level menu) and must not contain `menu`, the menu must
// stay within kMaxMenuItems, and every menu `menu` sits in within
// kMaxMenuLevels.
Status insert_menu_items(MenuNode& menu, std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items);
// Takes `count` items from `position` out of `menu` (clamped to its items).
void erase_menu_items(MenuNode& menu, std::size_t position, std::size_t count = 1);

// How many items `menu` shows in all (as kMaxShownMenuItems counts them), or
// more than `limit` once that many are counted. Stops there: never slower than
// the limit, however much the menu shares.
std::size_t shown_menu_items(const MenuNode& menu, std::size_t limit);

// The application's menu as a page menu owned by `owner`.
std::shared_ptr<MenuNode> menu_from_application(const Menu& menu, const PageRef& owner);

}  // namespace vaxo
