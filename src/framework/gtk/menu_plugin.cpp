/*
 * Keeps the menus that pages build as trees of MenuNode and shows them as menu bars, popups and
 * tray menus. A command enters at invoke, run reads or changes the nodes, and refresh_bars
 * rebuilds the bars from them, so a change is made to the nodes and not to the widgets. A click
 * travels from a widget's Activation through on_item_activate to activated, which runs an
 * application item or posts an event to the page that made the menu. Nodes and widgets belong to
 * the main thread; the tray functions at the end post their work there.
 */
#include "framework/gtk/menu_plugin.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <set>

#include "framework/command_args.hpp"
#include "framework/gtk/app_impl.hpp"
#include "framework/gtk/menu_bar.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/main_thread.hpp"
#include "framework/plugins/page_menu.hpp"
#include "platform/glib_ref.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

using Kind = MenuNode::Kind;
using Nodes = std::vector<std::shared_ptr<MenuNode>>;

// The longest side of an item's icon in pixels; larger images are scaled down to it, smaller ones
// keep their size.
constexpr int kIconSize = 16;

// Parses GTK accelerator syntax; absent when the text names no key.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(const std::string& text) {
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(text.c_str(), &key, &mods);
  // GTK sets the key to 0 for text it cannot parse; "<Control>s" gives the key s with the Control
  // modifier.
  if (key == 0) return std::nullopt;
  return std::pair{key, mods};
}

// The caller owns the returned reference. The pixels are copied into the GBytes, so the pixbuf
// does not depend on `image` afterwards.
GdkPixbuf* icon_pixbuf(const Image& image) {
  GBytes* bytes = g_bytes_new(image.rgba().data(), image.rgba().size());
  GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width()),
                                              static_cast<int>(image.height()), static_cast<int>(image.width()) * 4);
  g_bytes_unref(bytes);
  if (image.width() <= kIconSize && image.height() <= kIconSize) return full;
  // One factor for both sides keeps the proportions: 64x32 gives 0.25 and so 16x8. A very thin
  // image, such as 1x100, would come out 0 pixels wide, so each side is kept at 1 or more.
  const double scale = static_cast<double>(kIconSize) / std::max(image.width(), image.height());
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, std::max(1, static_cast<int>(image.width() * scale)),
                                              std::max(1, static_cast<int>(image.height() * scale)),
                                              GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return scaled;
}

// Destroys a popup on a later turn of the loop (after the activation of its
// item, which comes after it closes), once.
void destroy_popup_later(GtkWidget* popup) {
  static const char* const kPending = "vaxo-popup-destroy-pending";
  // Both the "deactivate" handler and show_popup ask for this, often for the same popup; the mark
  // lets the first request schedule the destruction and makes later ones do nothing.
  if (g_object_get_data(G_OBJECT(popup), kPending)) return;
  g_object_set_data(G_OBJECT(popup), kPending, GINT_TO_POINTER(1));
  // The idle source holds its own reference, so the pointer is still valid if the popup is
  // destroyed by other means first.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, [](gpointer p) -> gboolean {
    gtk_widget_destroy(GTK_WIDGET(p));
    return G_SOURCE_REMOVE;
  }, g_object_ref(popup), g_object_unref);
}

// Shows the menu `popup` at (x, y) of `surface` (its logical pixels) and
// destroys it once it closes.
void open_popup(GtkWidget* popup, GdkWindow* surface, int x, int y, GdkDevice* pointer) {
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     destroy_popup_later(GTK_WIDGET(shell));
                   }),
                   nullptr);
  gtk_widget_show_all(popup);
  // The request comes from the page or the desktop, not from an input event
  // of ours: GTK still wants a press to anchor the menu's grab on.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event owns a reference to its window, which gdk_event_free drops; without the extra one
  // here the surface would lose a reference that belongs to others.
  trigger->button.window = GDK_WINDOW(g_object_ref(surface));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = GDK_BUTTON_SECONDARY;
  trigger->button.x = x;
  trigger->button.y = y;
  if (pointer) gdk_event_set_device(trigger, pointer);
  // A rectangle of one pixel: with both anchors north-west, the menu's top left corner lies on (x,
  // y).
  GdkRectangle rect{x, y, 1, 1};
  gtk_menu_popup_at_rect(GTK_MENU(popup), surface, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

class MenuPlugin;

// What an activated widget needs to find its node and where it shows.
struct Activation {
  // All three are weak because a shown widget can outlive them. on_item_activate gives up without
  // the plugin or the node, but goes on with a null window.
  std::weak_ptr<MenuPlugin> plugin;
  std::weak_ptr<MenuNode> node;
  std::weak_ptr<WebWindow> window;
};

// Must be owned by a shared_ptr, since the callbacks it hands out are made with weak_from_this and
// do nothing once it is gone.
class MenuPlugin final : public Plugin, public std::enable_shared_from_this<MenuPlugin> {
 public:
  ~MenuPlugin() override {
    // GObject writes null to this address when the popup dies, so the address is withdrawn before
    // the member goes away.
    if (open_popup_) g_object_remove_weak_pointer(G_OBJECT(open_popup_), reinterpret_cast<gpointer*>(&open_popup_));
  }

  std::string name() const override { return "menu"; }

  Status init(App& app) override {
    app_ = impl_of(app).weak_from_this();
    std::weak_ptr<MenuPlugin> weak = weak_from_this();
    app.resources().add_release_listener([weak](std::string_view window, std::uint64_t current) {
      if (auto self = weak.lock()) self->page_released(window, current);
    });
    return {};
  }

  bool invoke(App& app, const std::string& command, Invocation& call) override;

  // `checked`: a check item's state after the click.
  void activated(MenuNode& node, WebWindow* window, std::optional<bool> checked);
  void popup_at_pointer(const std::shared_ptr<MenuNode>& menu);
  // A click on `item` from outside a shown menu (a tray host's): as a click in
  // a popup of its menu.
  void activate_item(const std::shared_ptr<MenuNode>& item);
  // A listener stays for the life of the plugin; refresh_bars calls it on the main thread.
  void add_change_listener(std::function<void()> listener) { change_listeners_.push_back(std::move(listener)); }

 private:
  // One command's arguments and the page that sent it, passed through the helpers. `command` and
  // `raw` refer into the invocation, so a Call must not be kept after invoke returns.
  struct Call {
    const std::string& command;
    const Json& raw;
    CommandArgs args;
    PageRef page;
    std::string caller_label;
    ResourceTable& table;
  };

  Result<Json> run(AppImpl& impl, Call& c);
  Result<std::shared_ptr<MenuNode>> node_arg(Call& c, std::string_view key) const;
  Result<std::shared_ptr<MenuNode>> holder_arg(Call& c) const;
  Result<Nodes> items_arg(Call& c) const;
  Result<std::shared_ptr<MenuNode>> make_node(Call& c, const Json& spec, bool top, std::size_t depth) const;
  Json describe(Call& c, const std::shared_ptr<MenuNode>& node) const;
  Result<Json> popup(WebWindow& window, Call& c, const std::shared_ptr<MenuNode>& menu);

  void show_popup(GtkWidget* popup, GdkWindow* surface, int x, int y, GdkDevice* pointer);
  void add_widgets(GtkMenuShell* shell, const Nodes& nodes, GtkAccelGroup* accel,
                   const std::weak_ptr<WebWindow>& window);
  void show_bar(WebWindow& window);
  void refresh_bars();
  // Whether every menu shown as a menu bar is within kMaxShownMenuItems.
  Status shown_menus_fit() const;
  void page_released(std::string_view window, std::uint64_t current);

  // Weak, so the plugin does not keep the application alive; code that runs outside a command
  // locks it first and returns if it is gone.
  std::weak_ptr<AppImpl> app_;
  std::shared_ptr<MenuNode> app_menu_;                                  // in place of the application's menu
  // An entry here goes before app_menu_, and app_menu_ before the application's own menu; show_bar
  // makes that choice.
  std::map<std::string, std::shared_ptr<MenuNode>, std::less<>> window_menus_;  // by window label
  // True from the moment a rebuild is posted until it runs, so several check clicks in between
  // cause one rebuild.
  bool refresh_pending_ = false;
  // The popup open now, while it lives: one at a time, a new one closes it
  // (an older popup would stay open and alive under the one that has the grab).
  GtkWidget* open_popup_ = nullptr;
  std::vector<std::function<void()>> change_listeners_;  // told after every change of a page menu
};

void on_item_activate(GtkMenuItem* widget, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto plugin = a->plugin.lock();
  auto node = a->node.lock();
  if (!plugin || !node) return;
  auto window = a->window.lock();
  std::optional<bool> checked;
  // GTK flips a check item before this handler runs, so the widget already holds the state after
  // the click.
  if (node->node_kind() == Kind::Check) checked = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget));
  try {
    plugin->activated(*node, window.get(), checked);
  } catch (...) {
    // Nothing may unwind into GTK.
  }
}

// GLib calls this when the signal connection goes, at the latest with the widget, and so ends the
// Activation made in add_widgets.
void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

std::string window_not_found(std::string_view label) { return fmt::format("window not found: {}", label); }

// False means the command is not one of the menu's and the call is left unanswered. For a known
// command the call is resolved or rejected before this returns true.
bool MenuPlugin::invoke(App& app, const std::string& command, Invocation& call) {
  // Must list each command that run handles: a name missing here never reaches it, and a name
  // without a branch there ends as an error.
  static const std::set<std::string, std::less<>> kCommands = {
      "new",          "append",          "prepend",          "insert",       "remove",
      "remove_at",    "items",           "get",              "popup",        "create_default",
      "set_as_app_menu", "set_as_window_menu", "text",       "set_text",     "is_enabled",
      "set_enabled",  "set_accelerator", "is_checked",       "set_checked",  "set_icon",
      "set_as_windows_menu_for_nsapp", "set_as_help_menu_for_nsapp"};
  if (!kCommands.contains(command)) return false;
  const PageRef page = page_of(call);
  Call c{command, call.args, CommandArgs(command, call.args), page, page.window, app.resources()};
  auto answer = run(impl_of(app), c);
  if (answer)
    call.responder.resolve(*answer);
  else
    call.responder.reject(answer.error());
  return true;
}

// Looks the id up for the calling page and as a menu node, so a missing argument, an unknown id or
// an id of another kind of resource comes back as an error.
Result<std::shared_ptr<MenuNode>> MenuPlugin::node_arg(Call& c, std::string_view key) const {
  auto rid = c.args.u32(key);
  if (!rid) return err(rid.error());
  return c.table.get<MenuNode>(c.page, *rid, MenuNode::kMenuKind);
}

Result<std::shared_ptr<MenuNode>> MenuPlugin::holder_arg(Call& c) const {
  auto node = node_arg(c, "rid");
  if (!node) return node;
  // Checked here so that the commands that add, remove, list or show items can use items() without
  // asking again.
  if (!(*node)->holds_items()) return err(menu_setting_error((*node)->rid, (*node)->node_kind(), "items"));
  return node;
}

// Nothing is attached yet: the nodes are only built or looked up, and run inserts them together.
// One bad item therefore fails the whole call and leaves the menu as it was.
Result<Nodes> MenuPlugin::items_arg(Call& c) const {
  auto items = c.args.value("items");
  if (!items) return err(items.error());
  if (!items->is_array()) return err(invalid_argument_error(c.command, "items", "expected an array"));
  if (items->size() > kMaxMenuItems) return err(too_many_menu_items_error());
  Nodes out;
  for (const Json& spec : *items) {
    auto node = make_node(c, spec, false, 1);
    if (!node) return err(node.error());
    out.push_back(*node);
  }
  return out;
}

// An item given as the rid of an existing node, or described by an object
// (its items described the same way). `depth`: how many menus the object lies
// in within the call's arguments, so a description nested too deep is refused
// before it is read any further. New nodes get no id: the page gets one for a
// node when it first meets it (describe, activated), so a menu it closes
// takes its items along.
Result<std::shared_ptr<MenuNode>> MenuPlugin::make_node(Call& c, const Json& spec, bool top, std::size_t depth) const {
  // A number stands for an existing node, which is shared and not copied: a later set_text on its
  // id changes it wherever it is shown.
  if (auto rid = json_as_u32(spec)) return c.table.get<MenuNode>(c.page, *rid, MenuNode::kMenuKind);
  if (!spec.is_object())
    return err(invalid_argument_error(c.command, "items", "an item is a resource id or an object"));
  // A fault of a nested item is one of "items"; of a new menu, of its own key.
  const auto fault = [&](std::string_view key, std::string_view text) {
    return err(invalid_argument_error(c.command, top ? key : "items", text));
  };
  const Json* items = find_field(spec, "items", true);
  // The kind when none is given: {"text": "File", "items": []} becomes a submenu, {"text": "Open"}
  // a normal item, and the argument of "new" a menu.
  Kind kind = top ? Kind::Menu : (items ? Kind::Submenu : Kind::Normal);
  // Settled before the loop over the other fields, because which of them are allowed depends on
  // the kind and "kind" may come last in the object.
  if (const Json* k = find_field(spec, "kind", true)) {
    auto parsed = k->is_string() ? parse_menu_kind(k->get<std::string>()) : std::nullopt;
    if (!parsed) return fault("kind", fmt::format("unknown kind {}", dump_json(*k)));
    kind = *parsed;
  }
  if (kind == Kind::Menu && !top) return fault("kind", "a menu cannot be an item of another menu; make it a submenu");
  auto node = std::make_shared<MenuNode>(kind, c.page);
  for (const auto& item : spec.items()) {
    // Named copies, not structured bindings: lambdas below capture them.
    const std::string& key = item.key();
    const Json& value = item.value();
    // A null setting counts as not given, so the node keeps its default; "kind" was read above.
    if (key == "kind" || value.is_null()) continue;
    const auto wrong = [&](std::string_view expected) {
      return fault(key, fmt::format("\"{}\" must be {}", key, expected));
    };
    const auto not_here = [&] { return fault(key, fmt::format("a {} item has no \"{}\"", menu_kind_name(kind), key)); };
    if (key == "id") {
      if (!value.is_string()) return wrong("a string");
      node->id = value.get<std::string>();
    } else if (key == "text") {
      if (!has_text(kind)) return not_here();
      if (!value.is_string()) return wrong("a string");
      node->text = value.get<std::string>();
    } else if (key == "enabled") {
      if (!has_enabled(kind)) return not_here();
      if (!value.is_boolean()) return wrong("a boolean");
      node->enabled = value.get<bool>();
    } else if (key == "checked") {
      if (kind != Kind::Check) return not_here();
      if (!value.is_boolean()) return wrong("a boolean");
      node->checked = value.get<bool>();
    } else if (key == "accelerator") {
      if (!has_accelerator(kind)) return not_here();
      // Tested now so that a faulty accelerator is reported to the page. The text is what is
      // stored; add_widgets parses it again for each widget.
      if (!value.is_string() || !parse_accelerator(value.get<std::string>())) return wrong("a GTK accelerator");
      node->accelerator = value.get<std::string>();
    } else if (key == "icon") {
      if (kind != Kind::Icon) return not_here();
      auto rid = json_as_u32(value);
      if (!rid) return wrong("an image's resource id");
      auto image = c.table.get<Image>(c.page, *rid, Image::kKind);
      if (!image) return err(image.error());
      // The node shares ownership of the image, so the icon lasts even when the page gives up the
      // image's id.
      node->icon = *image;
    } else if (key == "items") {
      if (!node->holds_items()) return not_here();
      if (!value.is_array()) return wrong("an array");
      if (value.size() > kMaxMenuItems) return err(too_many_menu_items_error());
      // Its items lie one level below it, whatever holds it later.
      if (depth + 1 > kMaxMenuLevels) return err(too_deep_menu_error());
      Nodes children;
      for (const Json& child : value) {
        // "new" starts at depth 0, so its items are read at 1 and their items at 2. Items
        // described to "append", "prepend" or "insert" start at 1. A fault at any level ends the
        // whole description.
        auto made_child = make_node(c, child, false, depth + 1);
        if (!made_child) return made_child;
        children.push_back(*made_child);
      }
      if (auto added = insert_menu_items(*node, 0, children); !added) return err(added.error());
    } else {
      return fault(key, fmt::format("unknown setting \"{}\"", key));
    }
  }
  return node;
}

// The id `page` knows `node` by. A node it has no live id for (one made
// inside another, or whose id it closed) gets one now.
ResourceId page_id(ResourceTable& table, const PageRef& page, const std::shared_ptr<MenuNode>& node) {
  auto known = node->rid ? table.find(page, node->rid) : Result<std::shared_ptr<Resource>>(err(""));
  // An rid of 0 means that no id was given yet. The identity check matters too: an id that now
  // leads to another resource must not be taken for this node, so the node is added again under a
  // new one.
  if (!known || known->get() != node.get()) node->rid = table.add(page, node);
  return node->rid;
}

Json MenuPlugin::describe(Call& c, const std::shared_ptr<MenuNode>& node) const {
  // Comes first because it may change node->rid, which the next line reads.
  page_id(c.table, c.page, node);
  Json out = {{"rid", node->rid}, {"kind", menu_kind_name(node->node_kind())}, {"id", nullptr}};
  if (node->id) out["id"] = *node->id;
  return out;
}

// Commands on whole menus come first and return from their own branches. The rest share the node
// lookup further down; there the reading commands return early, and only a completed change
// reaches the refresh at the end.
Result<Json> MenuPlugin::run(AppImpl& impl, Call& c) {
  const std::string& cmd = c.command;
  // These two arrange menus of another desktop's menu bar; here they change nothing.
  if (cmd == "set_as_windows_menu_for_nsapp" || cmd == "set_as_help_menu_for_nsapp") return Json(nullptr);

  if (cmd == "new") {
    // Arguments that are not an object give an empty menu, not an error.
    auto node = make_node(c, c.raw.is_object() ? c.raw : Json::object(), true, 0);
    if (!node) return err(node.error());
    (*node)->rid = c.table.add(c.page, *node);
    return Json((*node)->rid);
  }
  if (cmd == "create_default") {
    auto menu = menu_from_application(impl.menu(), c.page);
    menu->rid = c.table.add(c.page, menu);
    return Json(menu->rid);
  }

  if (cmd == "append" || cmd == "prepend" || cmd == "insert") {
    auto menu = holder_arg(c);
    if (!menu) return err(menu.error());
    // The place for "append" and "prepend"; "insert" replaces it with the position the page gave,
    // which may lie past the end.
    std::size_t position = cmd == "prepend" ? 0 : (*menu)->items().size();
    if (cmd == "insert") {
      auto at = c.args.u32("position");
      if (!at) return err(at.error());
      position = *at;
    }
    auto items = items_arg(c);
    if (!items) return err(items.error());
    if (auto added = insert_menu_items(**menu, position, *items); !added) return err(added.error());
    // The limit covers whole menus as shown, so it is tested with the new items in place and
    // before any bar is rebuilt.
    if (auto shown = shown_menus_fit(); !shown) {
      // Taken out again: the menu is as it was.
      const std::size_t placed = std::min(position, (*menu)->items().size() - items->size());
      // `placed` is where the items really went. With 3 items before and 2 inserted at position
      // 10, it is min(10, 5 - 2) = 3; at position 1 it is min(1, 3) = 1.
      erase_menu_items(**menu, placed, items->size());
      return err(shown.error());
    }
    refresh_bars();
    return Json(nullptr);
  }
  if (cmd == "remove" || cmd == "remove_at") {
    auto menu = holder_arg(c);
    if (!menu) return err(menu.error());
    const Nodes& items = (*menu)->items();
    std::shared_ptr<MenuNode> removed;
    if (cmd == "remove") {
      auto item = node_arg(c, "item");
      if (!item) return err(item.error());
      // Compares nodes, not their texts or ids, and searches this menu's direct items only; an
      // item of a submenu has to be removed from that submenu.
      auto it = std::find(items.begin(), items.end(), *item);
      if (it == items.end())
        return err(fmt::format("resource id {} is not an item of menu {}", (*item)->rid, (*menu)->rid));
      erase_menu_items(**menu, static_cast<std::size_t>(it - items.begin()));
    } else {
      auto at = c.args.u32("position");
      if (!at) return err(at.error());
      // A position past the end removes nothing and answers null, whereas "remove" with an item
      // that is not in the menu is an error.
      if (*at >= items.size()) return Json(nullptr);
      // `items` refers to the menu's live list, so the node is held here before it is erased;
      // otherwise it could be gone when it is described below.
      removed = items[*at];
      erase_menu_items(**menu, *at);
    }
    refresh_bars();
    return removed ? describe(c, removed) : Json(nullptr);
  }
  if (cmd == "items") {
    auto menu = holder_arg(c);
    if (!menu) return err(menu.error());
    Json out = Json::array();
    for (auto& item : (*menu)->items()) out.push_back(describe(c, item));
    return out;
  }
  if (cmd == "get") {
    auto menu = holder_arg(c);
    if (!menu) return err(menu.error());
    auto id = c.args.string("id");
    if (!id) return err(id.error());
    auto found = (*menu)->find(*id);
    return found ? describe(c, found) : Json(nullptr);
  }
  if (cmd == "popup" || cmd == "set_as_app_menu" || cmd == "set_as_window_menu") {
    auto menu = holder_arg(c);
    if (!menu) return err(menu.error());
    // Tested before any state changes, so a menu that is too large is refused while the one shown
    // before stays.
    if (shown_menu_items(**menu, kMaxShownMenuItems) > kMaxShownMenuItems) return err(too_many_shown_menu_items_error());
    if (cmd == "set_as_app_menu") {
      app_menu_ = *menu;
      std::weak_ptr<MenuPlugin> weak = weak_from_this();
      // The hook holds the plugin weakly. page_released clears it again when the menu's page goes,
      // so it is set only while app_menu_ is.
      impl.app_menu_bar = [weak](WebWindow& window) {
        if (auto self = weak.lock()) self->show_bar(window);
      };
      refresh_bars();
      return Json(nullptr);
    }
    // Without a "label" argument the command is about the window that sent it.
    std::string label = c.caller_label;
    if (c.args.has("label")) {
      auto given = c.args.string("label");
      if (!given) return err(given.error());
      label = *given;
    }
    auto window = impl.find_window(label);
    if (!window || !window->native_window()) return err(window_not_found(label));
    if (cmd == "set_as_window_menu") {
      // Stored first, because show_bar finds the menu through this map.
      window_menus_[label] = *menu;
      show_bar(*window);
      return Json(nullptr);
    }
    return popup(*window, c, *menu);
  }

  // The settings of one node.
  auto node = node_arg(c, "rid");
  if (!node) return err(node.error());
  // Each setting is first checked against the node's kind, for reading as well as writing, so a
  // separator asked for its text gives an error instead of an empty string.
  MenuNode& n = **node;
  const auto lacks = [&](std::string_view setting) { return err(menu_setting_error(n.rid, n.node_kind(), setting)); };
  if (cmd == "text" || cmd == "set_text") {
    if (!has_text(n.node_kind())) return lacks("text");
    if (cmd == "text") return Json(n.text);
    auto text = c.args.string("text");
    if (!text) return err(text.error());
    n.text = *text;
  } else if (cmd == "is_enabled" || cmd == "set_enabled") {
    if (!has_enabled(n.node_kind())) return lacks("enabled state");
    if (cmd == "is_enabled") return Json(n.enabled);
    auto enabled = c.args.boolean("enabled");
    if (!enabled) return err(enabled.error());
    n.enabled = *enabled;
  } else if (cmd == "is_checked" || cmd == "set_checked") {
    if (n.node_kind() != Kind::Check) return lacks("checked state");
    if (cmd == "is_checked") return Json(n.checked);
    auto checked = c.args.boolean("checked");
    if (!checked) return err(checked.error());
    n.checked = *checked;
  } else if (cmd == "set_accelerator") {
    if (!has_accelerator(n.node_kind())) return lacks("accelerator");
    auto value = c.args.value("accelerator");
    if (!value) return err(value.error());
    // Null takes the accelerator away; a text GTK cannot parse is an error and leaves the old one
    // in place.
    if (value->is_null()) {
      n.accelerator.reset();
    } else if (!value->is_string() || !parse_accelerator(value->get<std::string>())) {
      return err(invalid_argument_error(cmd, "accelerator", "expected a GTK accelerator or null"));
    } else {
      n.accelerator = value->get<std::string>();
    }
  } else if (cmd == "set_icon") {
    if (n.node_kind() != Kind::Icon) return lacks("icon");
    auto value = c.args.value("icon");
    if (!value) return err(value.error());
    if (value->is_null()) {
      n.icon.reset();
    } else {
      auto rid = json_as_u32(*value);
      if (!rid) return err(invalid_argument_error(cmd, "icon", "expected an image's resource id or null"));
      auto image = c.table.get<Image>(c.page, *rid, Image::kKind);
      if (!image) return err(image.error());
      n.icon = *image;
    }
  } else {
    return err(command_not_found(cmd));
  }
  // Reached only after a setter has changed the node. The bars are built from the nodes, so
  // without this they would keep showing the old state.
  refresh_bars();
  return Json(nullptr);
}

Result<Json> MenuPlugin::popup(WebWindow& window, Call& c, const std::shared_ptr<MenuNode>& menu) {
  GtkWidget* view = GTK_WIDGET(window.web_view());
  // The menu is placed relative to the view's GDK window, which exists only once the view is
  // realized.
  if (!view || !gtk_widget_get_window(view)) return err(window_not_found(window.label()));
  std::optional<std::pair<std::uint32_t, std::uint32_t>> at;
  // If one coordinate is given, both are read, so a lone "x" is an error and not a menu at an
  // assumed height.
  if (c.args.has("x") || c.args.has("y")) {
    auto x = c.args.u32("x");
    if (!x) return err(x.error());
    auto y = c.args.u32("y");
    if (!y) return err(y.error());
    at = std::pair{*x, *y};
  }
  GtkWidget* popup = gtk_menu_new();
  // No accelerator group: a popup shows its items' keys but does not make them work.
  add_widgets(GTK_MENU_SHELL(popup), menu->items(), nullptr, window.weak_from_this());
  gtk_menu_attach_to_widget(GTK_MENU(popup), view, nullptr);
  // Physical pixels of the web view; GTK places in its logical pixels. With
  // no position, the menu opens where the pointer is.
  GdkWindow* surface = gtk_widget_get_window(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(view)));
  const int scale = std::max(1, gtk_widget_get_scale_factor(view));
  int x = 0, y = 0;
  if (at) {
    // At scale 2 the physical point (300, 151) becomes (150, 75); the division drops the
    // remainder. The scale is at least 1, so it cannot divide by zero.
    x = static_cast<int>(at->first / static_cast<std::uint32_t>(scale));
    y = static_cast<int>(at->second / static_cast<std::uint32_t>(scale));
  } else if (pointer) {
    gdk_window_get_device_position(surface, pointer, &x, &y, nullptr);
  }
  show_popup(popup, surface, x, y, pointer);
  // The answer goes out once the menu is opened; a choice made in it reaches the page later as an
  // event.
  return Json(nullptr);
}

void MenuPlugin::show_popup(GtkWidget* popup, GdkWindow* surface, int x, int y, GdkDevice* pointer) {
  if (GtkWidget* old = open_popup_) {
    // Withdrawn before the new popup is stored. Otherwise the old popup's later destruction would
    // write null over the pointer to the new one.
    g_object_remove_weak_pointer(G_OBJECT(old), reinterpret_cast<gpointer*>(&open_popup_));
    open_popup_ = nullptr;
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(old));
    destroy_popup_later(old);  // also when it was not active
  }
  open_popup_ = popup;
  g_object_add_weak_pointer(G_OBJECT(popup), reinterpret_cast<gpointer*>(&open_popup_));
  // Stored and watched before it opens, so the pointer is already right if the popup closes at
  // once.
  open_popup(popup, surface, x, y, pointer);
}

// Builds one widget for each node and calls itself for the nodes that hold items. With `accel`
// (menu bars) the accelerators work; with null (popups) they are only displayed.
void MenuPlugin::add_widgets(GtkMenuShell* shell, const Nodes& nodes, GtkAccelGroup* accel,
                             const std::weak_ptr<WebWindow>& window) {
  for (const auto& node : nodes) {
    GtkWidget* widget = nullptr;
    GtkWidget* label = nullptr;
    switch (node->node_kind()) {
      case Kind::Menu:  // never an item
      case Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case Kind::Check:
        widget = gtk_check_menu_item_new_with_mnemonic(node->text.c_str());
        // Before the handler is connected: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), node->checked);
        break;
      case Kind::Icon: {
        widget = gtk_menu_item_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        GtkWidget* image = gtk_image_new();
        if (node->icon) {
          GdkPixbuf* pixbuf = icon_pixbuf(*node->icon);
          gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
          // The image widget has taken its own reference, so the one from icon_pixbuf is dropped.
          g_object_unref(pixbuf);
        }
        // Asked for even when the item has no icon, so the labels of icon items line up.
        gtk_widget_set_size_request(image, kIconSize, kIconSize);
        label = gtk_accel_label_new(node->text.c_str());
        gtk_label_set_use_underline(GTK_LABEL(label), TRUE);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        // Ties the label to the item, so an accelerator added to the item below is displayed in
        // it.
        gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(label), widget);
        gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(widget), box);
        break;
      }
      case Kind::Submenu:
      case Kind::Normal:
      case Kind::Predefined:
        widget = gtk_menu_item_new_with_mnemonic(node->text.c_str());
        break;
    }
    // The other kinds carry the label GTK made for them; a separator has none, which is why the
    // label is tested before use.
    if (!label) label = gtk_bin_get_child(GTK_BIN(widget));
    if (node->holds_items()) {
      GtkWidget* sub = gtk_menu_new();
      if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      add_widgets(GTK_MENU_SHELL(sub), node->items(), accel, window);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
    } else if (node->node_kind() != Kind::Separator && node->node_kind() != Kind::Menu) {
      if (node->accelerator) {
        if (auto parsed = parse_accelerator(*node->accelerator)) {
          if (accel) {
            gtk_widget_add_accelerator(widget, "activate", accel, parsed->first, parsed->second, GTK_ACCEL_VISIBLE);
          } else if (label && GTK_IS_ACCEL_LABEL(label)) {
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), parsed->first, parsed->second);  // shown only
          }
        }
      }
      // Connected for items that can be chosen, not for submenus or separators. The Activation
      // belongs to the connection and is freed by free_activation.
      g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                            new Activation{weak_from_this(), node, window}, free_activation, GConnectFlags{});
    }
    gtk_widget_set_sensitive(widget, node->enabled);
    gtk_menu_shell_append(shell, widget);
  }
}

// Handles a click from a bar, a popup or a tray alike. An application item goes to the application
// and the page hears nothing of it. For the others a check state is stored first and then the page
// is told, so the state is kept even when the event cannot be delivered.
void MenuPlugin::activated(MenuNode& node, WebWindow* window, std::optional<bool> checked) {
  auto impl = app_.lock();
  if (!impl) return;
  if (node.application_item) {
    impl->menu_activated(window, *node.application_item);
    return;
  }
  if (node.node_kind() == Kind::Check && checked) {
    node.checked = *checked;
    // Other views of the item show the new state; not from inside this activation.
    if (!refresh_pending_) {
      refresh_pending_ = true;
      std::weak_ptr<MenuPlugin> weak = weak_from_this();
      post_to_main_thread([weak] {
        if (auto self = weak.lock()) {
          self->refresh_pending_ = false;
          self->refresh_bars();
        }
      });
    }
  }
  // Only to the document that made the menu, while it shows.
  auto owner = impl->find_window(node.owner().window);
  // A menu made by generation 3 of a window's page sends nothing once the window shows generation
  // 4, so a new page does not get events for ids it never had.
  if (!owner || !owner->outbox() || owner->outbox()->current().number != node.owner().generation) return;
  // A nested item may have no id yet, since make_node gives none; it gets one here, in the name of
  // the page that made the menu.
  Json payload = {{"rid", page_id(impl->resources, node.owner(), node.shared_from_this())}, {"id", nullptr}};
  if (node.id) payload["id"] = *node.id;
  if (node.node_kind() == Kind::Check && checked) payload["checked"] = node.checked;
  owner->outbox()->post_event(kMenuItemActivatedEvent, dump_json(payload));
}

void MenuPlugin::activate_item(const std::shared_ptr<MenuNode>& item) {
  auto impl = app_.lock();
  // Refuses what could not be clicked in a shown menu: a node that holds items, one without text
  // and a disabled one.
  if (!impl || item->holds_items() || !has_text(item->node_kind()) || !item->enabled) return;
  std::optional<bool> checked;
  // The node is not changed here; `activated` stores the new state.
  if (item->node_kind() == Kind::Check) checked = !item->checked;  // a click toggles it, as in a shown menu
  // Application items act for the window of the page that made the menu.
  auto owner = impl->find_window(item->owner().window);
  activated(*item, owner.get(), checked);
}

// No page waits for an answer here, so a menu that is too large or has no place to open from is
// logged instead of reported.
void MenuPlugin::popup_at_pointer(const std::shared_ptr<MenuNode>& menu) {
  auto impl = app_.lock();
  GdkDisplay* display = gdk_display_get_default();
  if (!impl || !display) return;
  if (shown_menu_items(*menu, kMaxShownMenuItems) > kMaxShownMenuItems) {
    log::warn(kLogTarget, "A menu was not shown: {}", too_many_shown_menu_items_error());
    return;
  }
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  // Application items act for the window of the page that made the menu.
  auto owner = impl->find_window(menu->owner().window);
  GdkWindow* surface = nullptr;
  int x = 0, y = 0;
  // (By type name: GDK's X11 header brings Xlib's macros along.)
  if (std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkX11Display") {
    // Anywhere on the screen, whether or not a window of ours shows.
    GdkScreen* screen = nullptr;
    // These are positions on the screen, which is why the surface beside them is the root window;
    // the other branch pairs the view's window with a position inside it.
    gdk_device_get_position(pointer, &screen, &x, &y);
    surface = gdk_screen_get_root_window(screen ? screen : gdk_display_get_default_screen(display));
  } else if (owner && owner->web_view() && gtk_widget_get_window(GTK_WIDGET(owner->web_view()))) {
    // Elsewhere a menu needs a window of ours to open from.
    surface = gtk_widget_get_window(GTK_WIDGET(owner->web_view()));
    gdk_window_get_device_position(surface, pointer, &x, &y, nullptr);
  }
  if (!surface) {
    log::warn(kLogTarget, "A menu could not be shown: no window to open it from");
    return;
  }
  // One menu at a time: a second click replaces the first.
  GtkWidget* popup = gtk_menu_new();
  // If the page's window is gone the items get an empty window pointer, and `activated` receives
  // null.
  add_widgets(GTK_MENU_SHELL(popup), menu->items(), nullptr, owner ? owner->weak_from_this() : std::weak_ptr<WebWindow>());
  show_popup(popup, surface, x, y, pointer);
}

// Rebuilds one window's bar from scratch. With no menu to show, `bar` stays null and is passed on
// like that, so set_menu_bar is called in either case.
void MenuPlugin::show_bar(WebWindow& window) {
  auto impl = app_.lock();
  if (!impl || !window.native_window()) return;
  // A new group for each build, so it holds the accelerators of this bar alone and none from a
  // menu shown before.
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkWidget* bar = nullptr;
  auto own = window_menus_.find(window.label());
  // A window's own menu goes before the page's application menu. This is a reference into the
  // member state, so nothing in this function may change the map or app_menu_ while it is used.
  const std::shared_ptr<MenuNode>& menu = own != window_menus_.end() ? own->second : app_menu_;
  if (menu) {
    bar = gtk_menu_bar_new();
    add_widgets(GTK_MENU_SHELL(bar), menu->items(), accel, window.weak_from_this());
  } else if (!impl->menu().items.empty()) {
    bar = build_menu_bar(*impl, accel, window.weak_from_this(), impl->menu());
  }
  window.set_menu_bar(bar, accel);
  // Drops the reference gtk_accel_group_new gave to this function.
  g_object_unref(accel);
}

Status MenuPlugin::shown_menus_fit() const {
  const auto fits = [](const std::shared_ptr<MenuNode>& menu) {
    return !menu || shown_menu_items(*menu, kMaxShownMenuItems) <= kMaxShownMenuItems;
  };
  // Looks at each menu set as a bar and not just the one edited, because a submenu can be changed
  // through its own id and then makes the menus above it larger.
  if (!fits(app_menu_)) return err(too_many_shown_menu_items_error());
  for (const auto& [label, menu] : window_menus_)
    if (!fits(menu)) return err(too_many_shown_menu_items_error());
  return {};
}

void MenuPlugin::refresh_bars() {
  // Told before the application is locked and whichever windows there are, since a tray can show a
  // menu that is in no menu bar.
  for (const auto& listener : change_listeners_) listener();
  auto impl = app_.lock();
  if (!impl) return;
  // Windows that show the application's own menu are left alone; no command on a page's menu
  // changes what they show.
  for (auto& window : impl->all_windows())
    if (app_menu_ || window_menus_.contains(window->label())) show_bar(*window);
}

// Lets go of menus whose page is gone. `current` is the generation that `window` has now.
void MenuPlugin::page_released(std::string_view window, std::uint64_t current) {
  auto impl = app_.lock();
  if (!impl) return;
  const auto stale = [&](const std::shared_ptr<MenuNode>& menu) {
    // When "main" goes from generation 3 to 4, the menus made by its generation 3 are stale in
    // whichever window they show, while those made by pages of other windows stay.
    return menu->owner().window == window && menu->owner().generation != current;
  };
  std::vector<std::string> changed;
  for (auto it = window_menus_.begin(); it != window_menus_.end();) {
    if (stale(it->second) || (current == 0 && it->first == window)) {
      // The label is copied before the erase destroys the key. At a `current` of 0 the window's
      // own entry goes too, even if another window's page made the menu.
      changed.push_back(it->first);
      it = window_menus_.erase(it);
    } else {
      ++it;
    }
  }
  if (app_menu_ && stale(app_menu_)) {
    app_menu_.reset();
    impl->app_menu_bar = nullptr;
    // The application-wide menu may have been on each window, so all of them are rebuilt and fall
    // back to their own menu or the application's.
    for (auto& w : impl->all_windows()) changed.push_back(w->label());
  }
  // The bars are rebuilt only after both members are settled, because show_bar chooses from them.
  // A window that cannot be found any more is skipped.
  for (const auto& label : changed)
    if (auto w = impl->find_window(label)) show_bar(*w);
}

}  // namespace

std::shared_ptr<Plugin> make_menu_plugin() { return std::make_shared<MenuPlugin>(); }

TrayMenuHost tray_menu_host(const std::shared_ptr<Plugin>& menu_plugin) {
  // Empty if `menu_plugin` is null or of another type; the functions below then do nothing.
  std::weak_ptr<MenuPlugin> weak = std::dynamic_pointer_cast<MenuPlugin>(menu_plugin);
  TrayMenuHost host;
  host.present = menu_popup_at_pointer(menu_plugin);
  host.activate = [weak](const std::shared_ptr<Resource>& item) {
    auto node = std::dynamic_pointer_cast<MenuNode>(item);
    if (!node) return;
    // Holds the node strongly so it survives until the main thread gets to it, but the plugin
    // weakly, so a posted click does not keep the plugin alive.
    auto run = [weak, node] {
      if (auto plugin = weak.lock()) plugin->activate_item(node);
    };
    if (is_main_thread()) run();
    else post_to_main_thread(run);
  };
  host.watch = [weak](std::function<void()> changed) {
    // Mutable so that the listener can be moved on into the plugin; the change list, too, is
    // touched on the main thread alone.
    auto add = [weak, changed = std::move(changed)]() mutable {
      if (auto plugin = weak.lock()) plugin->add_change_listener(std::move(changed));
    };
    if (is_main_thread()) add();
    else post_to_main_thread(std::move(add));
  };
  return host;
}

MenuAtPointer menu_popup_at_pointer(const std::shared_ptr<Plugin>& menu_plugin) {
  std::weak_ptr<MenuPlugin> weak = std::dynamic_pointer_cast<MenuPlugin>(menu_plugin);
  return [weak](const std::shared_ptr<Resource>& menu) {
    auto node = std::dynamic_pointer_cast<MenuNode>(menu);
    // Silently ignores a resource that is not a menu node or holds no items, since there is no one
    // to give an error to.
    if (!node || !node->holds_items()) return;
    auto show = [weak, node] {
      if (auto plugin = weak.lock()) plugin->popup_at_pointer(node);
    };
    // Menu nodes and widgets belong to the main thread.
    if (is_main_thread()) show();
    else post_to_main_thread(show);
  };
}

}  // namespace vaxo
