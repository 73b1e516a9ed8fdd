/*
 * Keeps menu trees consistent while items are added, removed and freed, and turns the
 * application's own menu into such a tree. Links run both ways: a node owns its items through
 * shared pointers, and an item counts in holders_ how many places it has in each holder, under one
 * mutex for the whole process. insert_menu_items makes its checks before it calls place, so a
 * refused insertion changes nothing; erase_menu_items and the destructor take the counts back. The
 * upward links are what lets an insertion measure the depth above its target as well as below the
 * new items.
 */
#include "framework/plugins/page_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_set>
#include <utility>

namespace vaxo {

namespace {

constexpr std::pair<MenuNode::Kind, std::string_view> kKindNames[] = {
    {MenuNode::Kind::Menu, "menu"},         {MenuNode::Kind::Submenu, "submenu"},
    {MenuNode::Kind::Normal, "normal"},     {MenuNode::Kind::Check, "check"},
    {MenuNode::Kind::Icon, "icon"},         {MenuNode::Kind::Separator, "separator"},
    {MenuNode::Kind::Predefined, "predefined"},
};

// The levels of `node` and below: a menu or submenu is one level more than
// its deepest item, any other item none.
std::size_t levels_below(const MenuNode& node, std::unordered_map<const MenuNode*, std::size_t>& known) {
  if (!node.holds_items()) return 0;
  // A shared submenu is measured once. Without this, 20 levels that each hold the next one twice
  // would cost about a million visits.
  if (auto it = known.find(&node); it != known.end()) return it->second;
  std::size_t deepest = 0;
  for (const auto& item : node.items()) deepest = std::max(deepest, levels_below(*item, known));
  known[&node] = deepest + 1;
  // A submenu of plain items gives 1, as does an empty one; a submenu holding that submenu gives
  // 2.
  return deepest + 1;
}

// Guards every node's holders. Nodes live on the main thread, but the last
// reference to one may go elsewhere (a tray being made holds its menu on a
// thread of its own), and a node that goes leaves the holders of its items.
std::mutex& holders_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// The lock ends with this body, before items_ itself is destroyed. That order matters: an item
// whose last reference was here then runs this same destructor, and the mutex cannot be taken
// twice by one thread. The whole entry is erased whatever its count, so an item placed twice
// simply finds nothing the second time.
MenuNode::~MenuNode() {
  std::lock_guard lock(holders_mutex());
  for (const auto& item : items_) item->holders_.erase(this);
}

// Takes no lock: insert_menu_items calls it with the holders mutex held, menu_from_application on
// nodes it has just made. An item that appears twice in `items` gets a count of 2.
void MenuNode::place(std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items) {
  position = std::min(position, items_.size());
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
  for (const auto& item : items) ++item->holders_[this];
}

// Reads holders_, so the caller must hold the holders mutex. A top-level menu gives 0, a submenu
// in it 1, a submenu in that one 2; with several holders the deepest counts.
std::size_t MenuNode::levels_above(const MenuNode& node, Levels& known) {
  if (auto it = known.find(&node); it != known.end()) return it->second;
  std::size_t deepest = 0;
  for (const auto& [holder, places] : node.holders_) deepest = std::max(deepest, levels_above(*holder, known) + 1);
  known[&node] = deepest;
  return deepest;
}

bool MenuNode::contains(const MenuNode& node) const {
  std::unordered_set<const MenuNode*> seen{this};
  std::vector<const MenuNode*> pending{this};
  while (!pending.empty()) {
    const MenuNode* at = pending.back();
    pending.pop_back();
    if (at == &node) return true;
    for (const auto& item : at->items_)
      if (seen.insert(item.get()).second) pending.push_back(item.get());
  }
  return false;
}

// The starting node's own id is not compared, and an item without an id matches nothing, not even
// an empty `wanted`.
std::shared_ptr<MenuNode> MenuNode::find(std::string_view wanted) const {
  std::unordered_set<const MenuNode*> seen{this};
  // Depth first, in order: a stack of (node, next item index).
  std::vector<std::pair<const MenuNode*, std::size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [at, next] = stack.back();
    if (next == at->items_.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before anything is pushed: emplace_back may move the stack's storage,
    // after which `at` and `next` must not be used. `item` stays valid because it refers into the
    // node's own list.
    const std::shared_ptr<MenuNode>& item = at->items_[next++];
    if (item->id == wanted) return item;
    if (seen.insert(item.get()).second) stack.emplace_back(item.get(), 0);
  }
  return nullptr;
}

std::string_view menu_kind_name(MenuNode::Kind kind) {
  for (auto [k, name] : kKindNames)
    if (k == kind) return name;
  return "?";
}

std::optional<MenuNode::Kind> parse_menu_kind(std::string_view name) {
  // "predefined" is refused as a name to parse, though menu_kind_name gives it out: such nodes
  // come from menu_from_application.
  for (auto [k, n] : kKindNames)
    if (n == name && k != MenuNode::Kind::Predefined) return k;
  return std::nullopt;
}

bool has_text(MenuNode::Kind kind) { return kind != MenuNode::Kind::Menu && kind != MenuNode::Kind::Separator; }
bool has_enabled(MenuNode::Kind kind) { return has_text(kind); }
bool has_accelerator(MenuNode::Kind kind) { return has_text(kind) && kind != MenuNode::Kind::Submenu; }

std::string menu_setting_error(ResourceId rid, MenuNode::Kind kind, std::string_view setting) {
  return fmt::format("resource id {} is a {} menu node, which has no {}", rid, menu_kind_name(kind), setting);
}

std::string too_many_menu_items_error() {
  return fmt::format("a menu holds at most {} items", kMaxMenuItems);
}

std::string too_many_shown_menu_items_error() {
  return fmt::format("a menu with its submenus shows at most {} items", kMaxShownMenuItems);
}

std::string too_deep_menu_error() {
  return fmt::format("a menu with its submenus is at most {} levels deep", kMaxMenuLevels);
}

Status insert_menu_items(MenuNode& menu, std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items) {
  // Written as a subtraction from the limit, with the min keeping the unsigned result from
  // wrapping. With 990 items in the menu 10 more fit and 11 are refused.
  if (items.size() > kMaxMenuItems - std::min(kMaxMenuItems, menu.items_.size())) return err(too_many_menu_items_error());
  for (const auto& item : items) {
    if (item->node_kind() == MenuNode::Kind::Menu)
      return err("a menu cannot be an item of another menu; make it a submenu");
    // Also catches `menu` being inserted into itself, since contains starts with the node it is
    // called on.
    if (item->contains(menu)) return err("a menu cannot contain itself");
  }
  // The new items sit one level below `menu` in every menu that holds it.
  MenuNode::Levels below, above;
  std::size_t deepest = 0;
  for (const auto& item : items) deepest = std::max(deepest, levels_below(*item, below));
  // Held from the measurement through place, so the holders read for the check are the ones the
  // insertion adds to.
  std::lock_guard lock(holders_mutex());
  // The 1 is the level of the new items themselves. In a top-level menu (0 above) a submenu with
  // 31 levels below it just fits the limit of 32; one with 32 does not.
  if (MenuNode::levels_above(menu, above) + 1 + deepest > kMaxMenuLevels) return err(too_deep_menu_error());
  menu.place(position, items);
  return {};
}

void erase_menu_items(MenuNode& menu, std::size_t position, std::size_t count) {
  position = std::min(position, menu.items_.size());
  // With 10 items, position 8 and count 5 become a count of 2; a position past the end removes
  // nothing.
  count = std::min(count, menu.items_.size() - position);
  const auto first = menu.items_.begin() + static_cast<std::ptrdiff_t>(position);
  const auto last = first + static_cast<std::ptrdiff_t>(count);
  {
    std::lock_guard lock(holders_mutex());
    for (auto it = first; it != last; ++it) {
      auto held = (*it)->holders_.find(&menu);
      // An item that sits in this menu twice keeps its entry, with a count of 1, when one of its
      // places goes.
      if (held != (*it)->holders_.end() && --held->second == 0) (*it)->holders_.erase(held);
    }
  }
  // Outside the lock: an item whose last reference this was goes here.
  menu.items_.erase(first, last);
}

// Keeps no set of visited nodes on purpose: a menu holding one 3-item submenu twice shows 2 + 3 +
// 3 = 8 items. Empty items are not queued, so each step after the first raises the count and the
// limit ends the walk.
std::size_t shown_menu_items(const MenuNode& menu, std::size_t limit) {
  std::size_t count = 0;
  std::vector<const MenuNode*> pending{&menu};
  while (!pending.empty() && count <= limit) {
    const MenuNode* at = pending.back();
    pending.pop_back();
    count += at->items().size();
    for (const auto& item : at->items())
      if (!item->items().empty()) pending.push_back(item.get());
  }
  return count;
}

std::shared_ptr<MenuNode> menu_from_application(const Menu& menu, const PageRef& owner) {
  using Kind = MenuNode::Kind;
  // The program's own menu, a few levels deep: placed without the page's checks.
  const auto node_from_item = [&owner](const MenuItem& item, const auto& self) -> std::shared_ptr<MenuNode> {
    // The order of the tests decides: an item that holds items becomes a submenu even if it also
    // has an action.
    const Kind kind = item.kind == MenuItem::Kind::Separator ? Kind::Separator
                      : item.is_submenu()                    ? Kind::Submenu
                      : item.action != MenuAction::None      ? Kind::Predefined
                                                             : Kind::Normal;
    auto node = std::make_shared<MenuNode>(kind, owner);
    if (!item.id.empty()) node->id = item.id;
    node->text = item.text;
    node->enabled = item.enabled;
    node->accelerator = item.accelerator;
    if (kind == Kind::Normal || kind == Kind::Predefined) node->application_item = item;
    std::vector<std::shared_ptr<MenuNode>> children;
    for (const MenuItem& child : item.items) children.push_back(self(child, self));
    node->place(0, children);
    return node;
  };
  auto root = std::make_shared<MenuNode>(Kind::Menu, owner);
  std::vector<std::shared_ptr<MenuNode>> items;
  for (const MenuItem& item : menu.items) items.push_back(node_from_item(item, node_from_item));
  root->place(0, items);
  return root;
}

}  // namespace vaxo
