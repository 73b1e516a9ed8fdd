#include "framework/plugins/page_menu.hpp"

#include <fmt/format.h>

#include <algorithm>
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

std::shared_ptr<MenuNode> node_from_item(const MenuItem& item, const PageRef& owner) {
  using Kind = MenuNode::Kind;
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
  for (const MenuItem& child : item.items) node->items.push_back(node_from_item(child, owner));
  return node;
}

}  // namespace

bool MenuNode::contains(const MenuNode& node) const {
  std::unordered_set<const MenuNode*> seen{this};
  std::vector<const MenuNode*> pending{this};
  while (!pending.empty()) {
    const MenuNode* at = pending.back();
    pending.pop_back();
    if (at == &node) return true;
    for (const auto& item : at->items)
      if (seen.insert(item.get()).second) pending.push_back(item.get());
  }
  return false;
}

std::shared_ptr<MenuNode> MenuNode::find(std::string_view wanted) const {
  std::unordered_set<const MenuNode*> seen{this};
  // Depth first, in order: a stack of (node, next item index).
  std::vector<std::pair<const MenuNode*, std::size_t>> stack{{this, 0}};
  while (!stack.empty()) {
    auto& [at, next] = stack.back();
    if (next == at->items.size()) {
      stack.pop_back();
      continue;
    }
    const std::shared_ptr<MenuNode>& item = at->items[next++];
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

Status insert_menu_items(MenuNode& menu, std::size_t position, const std::vector<std::shared_ptr<MenuNode>>& items) {
  if (items.size() > kMaxMenuItems - std::min(kMaxMenuItems, menu.items.size())) return err(too_many_menu_items_error());
  for (const auto& item : items) {
    if (item->node_kind() == MenuNode::Kind::Menu)
      return err("a menu cannot be an item of another menu; make it a submenu");
    if (item->contains(menu)) return err("a menu cannot contain itself");
  }
  position = std::min(position, menu.items.size());
  menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(position), items.begin(), items.end());
  return {};
}

std::size_t shown_menu_items(const MenuNode& menu, std::size_t limit) {
  std::size_t count = 0;
  std::vector<const MenuNode*> pending{&menu};
  while (!pending.empty() && count <= limit) {
    const MenuNode* at = pending.back();
    pending.pop_back();
    count += at->items.size();
    for (const auto& item : at->items)
      if (!item->items.empty()) pending.push_back(item.get());
  }
  return count;
}

std::shared_ptr<MenuNode> menu_from_application(const Menu& menu, const PageRef& owner) {
  auto root = std::make_shared<MenuNode>(MenuNode::Kind::Menu, owner);
  for (const MenuItem& item : menu.items) root->items.push_back(node_from_item(item, owner));
  return root;
}

}  // namespace vaxo
