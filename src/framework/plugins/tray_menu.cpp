/*
 * Serves a page menu to tray hosts over the dbusmenu D-Bus interface and passes their clicks back.
 * Every method call arrives in handle(), which first rebuilds the id table from the live menu
 * through walk(), then answers from that table while holding the mutex. set_menu() and changed()
 * take the same mutex, raise the revision and signal it, leaving the host to fetch the new layout
 * itself. Ids are carried over from one walk to the next, so a click made on an earlier layout
 * still finds its item. Clicks are gathered during the call and carried out once the reply is sent
 * and the lock released.
 */
#include "framework/plugins/tray_menu.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <string>

#include "framework/plugins/page_menu.hpp"
#include "platform/glib_ref.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

constexpr const char* kDbusMenuInterface = "com.canonical.dbusmenu";

// GDBus checks incoming calls against these signatures before handle() runs, which is why the
// g_variant_get formats there go unchecked. Change a signature here and its format there together.
constexpr const char* kDbusMenuXml =
    "<node><interface name='com.canonical.dbusmenu'>"
    "<property name='Version' type='u' access='read'/>"
    "<property name='TextDirection' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconThemePath' type='as' access='read'/>"
    "<method name='GetLayout'><arg type='i' direction='in'/><arg type='i' direction='in'/>"
    "<arg type='as' direction='in'/><arg type='u' direction='out'/><arg type='(ia{sv}av)' direction='out'/></method>"
    "<method name='GetGroupProperties'><arg type='ai' direction='in'/><arg type='as' direction='in'/>"
    "<arg type='a(ia{sv})' direction='out'/></method>"
    "<method name='GetProperty'><arg type='i' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='Event'><arg type='i' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='in'/>"
    "<arg type='u' direction='in'/></method>"
    "<method name='EventGroup'><arg type='a(isvu)' direction='in'/><arg type='ai' direction='out'/></method>"
    "<method name='AboutToShow'><arg type='i' direction='in'/><arg type='b' direction='out'/></method>"
    "<method name='AboutToShowGroup'><arg type='ai' direction='in'/><arg type='ai' direction='out'/>"
    "<arg type='ai' direction='out'/></method>"
    "<signal name='ItemsPropertiesUpdated'><arg type='a(ia{sv})'/><arg type='a(ias)'/></signal>"
    "<signal name='LayoutUpdated'><arg type='u'/><arg type='i'/></signal>"
    "<signal name='ItemActivationRequested'><arg type='i'/><arg type='u'/></signal>"
    "</interface></node>";

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

// g_variant_get_strv allocates only the array; the strings still belong to the variant. They are
// copied out first, and then the array alone is freed.
std::vector<std::string> string_list(GVariant* strv) {
  std::vector<std::string> out;
  gsize n = 0;
  const gchar** items = g_variant_get_strv(strv, &n);
  for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
  g_free(items);
  return out;
}

// The fixed array points into the variant's own data, so the ids are copied and stay usable after
// the variant goes.
std::vector<int> int_list(GVariant* ai) {
  gsize n = 0;
  const auto* items = static_cast<const gint32*>(g_variant_get_fixed_array(ai, &n, sizeof(gint32)));
  return std::vector<int>(items, items + n);
}

// The result is a floating variant, taken over by the "@ai" of the reply it is put into.
GVariant* int_array(const std::vector<int>& ids) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("ai"));
  for (int id : ids) g_variant_builder_add(&b, "i", id);
  return g_variant_builder_end(&b);
}

void on_menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<TrayMenuExport*>(data)->handle(method, parameters, invocation);
}

GVariant* on_menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                           GError**, gpointer data) {
  return static_cast<TrayMenuExport*>(data)->property(property);
}

// There is no setter because the interface declares its properties read-only.
const GDBusInterfaceVTable kMenuVTable = {on_menu_method, on_menu_property, nullptr, {}};

}  // namespace

// The object's address goes to GDBus as callback data, so the export lives on the heap: moving the
// returned unique_ptr leaves that address valid. No reference to the connection is taken here, so
// it must outlive the export. On failure the registration stays 0 and the destructor has nothing
// to unregister.
Result<std::unique_ptr<TrayMenuExport>> TrayMenuExport::serve(GDBusConnection* connection, Activate activate) {
  std::unique_ptr<TrayMenuExport> out(new TrayMenuExport());
  out->connection_ = connection;
  out->activate_ = std::move(activate);
  out->entries_[0] = Entry{};
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kDbusMenuXml, nullptr);
  GError* raw = nullptr;
  // Served on the main loop (the global default context), as the item is.
  out->registration_ = g_dbus_connection_register_object(connection, kTrayMenuPath, node->interfaces[0],
                                                         &kMenuVTable, out.get(), nullptr, &raw);
  // The registration holds its own reference to the interface description, so the parsed node can
  // go whether or not registering worked.
  g_dbus_node_info_unref(node);
  if (out->registration_ == 0) return err("the tray menu could not be served: " + error_message(raw));
  return out;
}

TrayMenuExport::~TrayMenuExport() {
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
}

// A null menu is allowed: the change is still signalled, and the next walk leaves a bare root with
// no children.
void TrayMenuExport::set_menu(std::shared_ptr<MenuNode> menu) {
  std::lock_guard lock(mutex_);
  menu_ = std::move(menu);
  layout_updated();
}

// With no menu set the layout is only the bare root, which a menu change elsewhere can't alter, so
// nothing is sent.
void TrayMenuExport::changed() {
  std::lock_guard lock(mutex_);
  if (menu_) layout_updated();
}

// Call with the mutex held, since the revision is also read by GetLayout replies. Parent 0 is the
// root, so any change, even of one label, is announced as a change of the whole tree.
void TrayMenuExport::layout_updated() {
  ++revision_;
  g_dbus_connection_emit_signal(connection_, nullptr, kTrayMenuPath, kDbusMenuInterface, "LayoutUpdated",
                                g_variant_new("(ui)", revision_, 0), nullptr);
}

// Rebuilds ids_ and entries_ from the menu as it is now; call with the mutex held. Only the walk
// just before is remembered, so an item that is absent for one walk gets a new id when it returns.
// A menu over the limit is shown as an empty root, which also forgets its ids.
void TrayMenuExport::walk() {
  std::map<Place, int> previous = std::move(ids_);
  ids_.clear();
  entries_.clear();
  Entry root;
  if (menu_ && shown_menu_items(*menu_, kMaxShownMenuItems) <= kMaxShownMenuItems) {
    // A place is the path of nodes from the menu down, so the same node under two submenus has two
    // places and two ids.
    Place place{{menu_.get(), 0}};
    walk_items(*menu_, place, root.children, previous);
  } else if (menu_) {
    log::warn(kLogTarget, "A tray menu was not shown: {}", too_many_shown_menu_items_error());
  }
  // The root always has id 0 and a null node, which is how properties() and the click check tell
  // it from a real item.
  entries_[0] = std::move(root);
}

void TrayMenuExport::walk_items(const MenuNode& holder, Place& place, std::vector<int>& out,
                                const std::map<Place, int>& previous) {
  // For items A, B, A the places end in (A,0), (B,0) and (A,1). With next_id_ at 1 they get ids 1,
  // 2 and 3; if B is then removed, the two A entries keep 1 and 3.
  std::map<const MenuNode*, int> seen;  // a node shown twice in one menu has two places
  for (const auto& item : holder.items()) {
    place.emplace_back(item.get(), seen[item.get()]++);
    auto known = previous.find(place);
    // New ids come from a counter that walks never reset, so an id held by a host doesn't pass to
    // another item.
    const int id = known != previous.end() ? known->second : next_id_++;
    ids_[place] = id;
    Entry entry{item, {}};
    if (item->holds_items()) walk_items(*item, place, entry.children, previous);
    entries_[id] = std::move(entry);
    out.push_back(id);
    place.pop_back();
  }
}

// Builds the property dictionary of one entry, limited to `names`; an empty list asks for all of
// them. Values that match the protocol's defaults are left out, such as "enabled" on an enabled
// item.
GVariant* TrayMenuExport::properties(const Entry& entry, const std::vector<std::string>& names) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  const auto add = [&](const char* key, GVariant* value) {
    if (names.empty() || std::find(names.begin(), names.end(), key) != names.end()) {
      g_variant_builder_add(&b, "{sv}", key, value);
    } else {
      // The builder would have taken over the floating value; a filtered one has to be sunk and
      // released here or it would leak.
      g_variant_unref(g_variant_ref_sink(value));
    }
  };
  if (!entry.node) {
    add("children-display", g_variant_new_string("submenu"));
    return g_variant_builder_end(&b);
  }
  const MenuNode& n = *entry.node;
  const MenuNode::Kind kind = n.node_kind();
  if (!has_text(kind)) {
    add("type", g_variant_new_string("separator"));
    return g_variant_builder_end(&b);
  }
  // Labels keep their "_" mnemonics: dbusmenu marks access keys the same way.
  add("label", g_variant_new_string(n.text.c_str()));
  if (!n.enabled) add("enabled", g_variant_new_boolean(FALSE));
  if (kind == MenuNode::Kind::Check) {
    add("toggle-type", g_variant_new_string("checkmark"));
    add("toggle-state", g_variant_new_int32(n.checked ? 1 : 0));
  }
  if (n.holds_items()) add("children-display", g_variant_new_string("submenu"));
  return g_variant_builder_end(&b);
}

// Builds the (id, properties, children) tuple recursively. Depth 0 gives the item alone, 1 adds
// its direct children, and a negative depth stays at -1 to reach every level. The id must be in
// entries_, as at() throws otherwise; handle() checks the parent first, and child ids come from
// the same walk.
GVariant* TrayMenuExport::layout(int id, int depth, const std::vector<std::string>& names) {
  const Entry& entry = entries_.at(id);
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (int child : entry.children) {
      g_variant_builder_add(&children, "v", layout(child, depth < 0 ? -1 : depth - 1, names));
    }
  }
  return g_variant_new("(i@a{sv}@av)", id, properties(entry, names), g_variant_builder_end(&children));
}

GVariant* TrayMenuExport::property(const char* name) {
  const std::string_view key = name;
  if (key == "Version") return g_variant_new_uint32(3);
  if (key == "TextDirection") return g_variant_new_string("ltr");
  if (key == "Status") return g_variant_new_string("normal");
  if (key == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

// Each path sends exactly one reply, because returning a value or an error uses up the invocation.
void TrayMenuExport::handle(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  // Holding shared pointers keeps each clicked node alive until its activation, even if an earlier
  // one in the same group replaces the menu.
  std::vector<std::shared_ptr<MenuNode>> clicked;
  {
    std::lock_guard lock(mutex_);
    // An id whose item has left the menu since the host's last fetch is therefore treated as
    // unknown below.
    walk();
    // The enabled leaf item `id` names, for a "clicked" event; false when the id names none.
    const auto click = [&](int id, std::string_view event) {
      auto found = entries_.find(id);
      if (found == entries_.end()) return false;
      const auto& node = found->second.node;
      // The root, separators, submenus and disabled items fail this test, yet their ids are known:
      // the host gets a normal reply and nothing is activated.
      if (event == "clicked" && node && !node->holds_items() && has_text(node->node_kind()) && node->enabled) {
        clicked.push_back(node);
      }
      return true;
    };
    if (name == "GetLayout") {
      gint32 parent = 0, depth = -1;
      GVariant* names_raw = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names_raw);
      GVariantPtr names_v(names_raw);
      if (!entries_.contains(parent)) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "no menu item has this id");
        return;
      }
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(u@(ia{sv}av))", revision_, layout(parent, depth, string_list(names_v.get()))));
    } else if (name == "GetGroupProperties") {
      GVariant *ids_raw = nullptr, *names_raw = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids_raw, &names_raw);
      GVariantPtr ids_v(ids_raw), names_v(names_raw);
      const std::vector<std::string> names = string_list(names_v.get());
      std::vector<int> ids = int_list(ids_v.get());
      // An empty id list asks for every entry, the root included. Unknown ids are skipped below
      // instead of failing the call.
      if (ids.empty()) {
        for (const auto& [id, entry] : entries_) ids.push_back(id);
      }
      GVariantBuilder out;
      g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
      for (int id : ids) {
        auto found = entries_.find(id);
        if (found != entries_.end()) g_variant_builder_add(&out, "(i@a{sv})", id, properties(found->second, names));
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&out)));
    } else if (name == "GetProperty") {
      gint32 id = 0;
      const gchar* key = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &key);
      auto found = entries_.find(id);
      // The dictionary comes back floating and is sunk so that the holder owns a real reference.
      // It has at most the one key asked for; a property left out as a default is answered with
      // the error below.
      GVariantPtr props(found != entries_.end() ? g_variant_ref_sink(properties(found->second, {key})) : nullptr);
      GVariantPtr value(props ? g_variant_lookup_value(props.get(), key, nullptr) : nullptr);
      if (!value) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "no such menu item or property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value.get()));
    } else if (name == "Event") {
      gint32 id = 0;
      const gchar* event = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!click(id, event)) {
        g_dbus_method_invocation_return_dbus_error(invocation, kInvalidArgs, "no menu item has this id");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(parameters, "(a(isvu))", &events);
      std::vector<int> unknown;
      gint32 id = 0;
      const gchar* event = nullptr;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        // One unknown id doesn't stop the others: it is listed in the reply, and the valid clicks
        // still run in the order sent.
        if (!click(id, event)) unknown.push_back(id);
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai)", int_array(unknown)));
    } else if (name == "AboutToShow") {
      // The layout is read afresh on every request: never an update to fetch.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (name == "AboutToShowGroup") {
      GVariant* ids_raw = nullptr;
      g_variant_get(parameters, "(@ai)", &ids_raw);
      GVariantPtr ids_v(ids_raw);
      std::vector<int> unknown;
      for (int id : int_list(ids_v.get()))
        if (!entries_.contains(id)) unknown.push_back(id);
      // The first list, items needing an update, is always empty for the same reason as in
      // AboutToShow; the second names the unknown ids.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(@ai@ai)", int_array({}), int_array(unknown)));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
  }
  // Outside the lock: an activation may change menus, which tells this export.
  for (const auto& node : clicked) activate_(node);
}

}  // namespace vaxo
