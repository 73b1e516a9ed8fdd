/*
 * Puts tray icons on the desktop as StatusNotifierItem objects on D-Bus and gives pages the
 * commands to make and change them. TrayPlugin reads a command's arguments and finds the tray in
 * the resource table; "new" reserves an id at once and runs Tray::create on a separate thread.
 * Each Tray has its own bus connection and shares a Served with the D-Bus callbacks: setters
 * change it under its mutex and then emit a signal, upon which hosts read the properties again.
 * Clicks come back through on_method to Served::clicked, which presents the menu or sends the page
 * an event.
 */
#include "framework/plugins/tray.hpp"

#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <cerrno>
#include <thread>

#include "framework/host/app.hpp"
#include "framework/command_args.hpp"
#include "framework/main_thread.hpp"
#include "framework/plugins/page_menu.hpp"
#include "platform/file_names.hpp"
#include "platform/glib_ref.hpp"
#include "platform/private_bus.hpp"
#include "platform/self_process.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// GDBus checks incoming calls against this description before the handlers run, so a new method or
// property must be added here as well as in on_method or on_get_property.
constexpr const char* kItemXml =
    "<node><interface name='org.kde.StatusNotifierItem'>"
    "<property name='Category' type='s' access='read'/>"
    "<property name='Id' type='s' access='read'/>"
    "<property name='Title' type='s' access='read'/>"
    "<property name='Status' type='s' access='read'/>"
    "<property name='IconName' type='s' access='read'/>"
    "<property name='IconThemePath' type='s' access='read'/>"
    "<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>"
    "<property name='ItemIsMenu' type='b' access='read'/>"
    "<property name='Menu' type='o' access='read'/>"
    "<method name='Activate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='SecondaryActivate'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='ContextMenu'><arg type='i' direction='in'/><arg type='i' direction='in'/></method>"
    "<method name='Scroll'><arg type='i' direction='in'/><arg type='s' direction='in'/></method>"
    "<signal name='NewTitle'/><signal name='NewIcon'/><signal name='NewToolTip'/>"
    "<signal name='NewStatus'><arg type='s'/></signal>"
    "</interface></node>";

// A folder only this user can enter: made 0700, or an existing folder of
// this user (never a link) narrowed to 0700.
Status private_folder(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path() && path.parent_path() != path) {
    // Missing parents are made private too, from the top down; a parent that already exists is
    // left as it is.
    if (!std::filesystem::exists(path.parent_path(), ec)) {
      if (Status parent = private_folder(path.parent_path()); !parent) return parent;
    }
  }
  // An existing entry is no error yet: the check below decides whether it can be used.
  if (auto made = make_folder(path.string(), 0700); !made && made.error().code != EEXIST)
    return err(fmt::format("{}: {}", path.string(), os_error_text(made.error().code)));
  // Looks at the entry itself, not at what a link points to, so a symbolic link fails the
  // directory test.
  auto found = link_status(path.string());
  if (!found) return err(fmt::format("{}: {}", path.string(), os_error_text(found.error().code)));
  const struct stat& st = *found;
  if (!S_ISDIR(st.st_mode) || st.st_uid != own_user_id())
    return err(fmt::format("{}: not a private folder", path.string()));
  // The mask includes the set-id and sticky bits, so 01700 is reset as well as 0755. It also
  // restores owner bits that the umask took from a new folder.
  if ((st.st_mode & 07777) != 0700) {
    if (auto narrowed = set_mode(path.string(), 0700); !narrowed)
      return err(fmt::format("{}: {}", path.string(), os_error_text(narrowed.error().code)));
  }
  return {};
}

// Blocks for at most `timeout_ms` and never makes the bus start a service. Returns a reference the
// caller owns, or null with `error` set; a floating `parameters` is consumed.
GVariant* call(GDBusConnection* connection, const char* name, const char* path, const char* interface,
               const char* method, GVariant* parameters, const GVariantType* reply, int timeout_ms, GError** error) {
  return g_dbus_connection_call_sync(connection, name, path, interface, method, parameters, reply,
                                     G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, error);
}

}  // namespace

// What the D-Bus callbacks read and the commands change, under one lock.
struct Tray::Served {
  std::mutex mutex;
  std::string id;
  std::string title;
  std::string tooltip;
  bool visible = true;
  bool menu_on_left_click = true;
  // The icon file's name without ".png"; empty when the tray has no icon. Hosts look it up in
  // icon_folder, which they get as IconThemePath.
  std::string icon_name;
  std::string icon_folder;
  std::shared_ptr<Resource> menu;
  // Empty when the page gave no onEvent; clicks that open no menu are then dropped.
  ChannelRef on_event;
  TrayMenuHost menus;

  // Shows the menu, or tells the page of the click.
  void clicked(std::string_view button, int x, int y, bool menu_button) {
    std::shared_ptr<Resource> shown;
    ChannelRef channel;
    std::string tray_id;
    std::function<void(const std::shared_ptr<Resource>&)> present;
    {
      // Everything needed is copied under the lock and used after it. Presenting a menu or sending
      // on a channel runs other code, which would deadlock if it came back to a property read or a
      // setter of this tray.
      std::lock_guard lock(mutex);
      // A menu click without a menu, or without a host function to present it, falls through to
      // the click event.
      if (menu_button && menu && menus.present) shown = menu;
      channel = on_event;
      tray_id = id;
      present = menus.present;
    }
    if (shown) {
      present(shown);
      return;
    }
    if (channel) {
      (void)channel->send(dump_json(Json{{"type", "click"}, {"id", tray_id}, {"button", button}, {"x", x}, {"y", y}}));
    }
  }
};

namespace {

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
  Tray::Served* served = static_cast<std::shared_ptr<Tray::Served>*>(data)->get();
  gint32 x = 0, y = 0;
  // Scroll carries an integer and a string, so it skips this and is answered below without any
  // effect. The other three methods carry the click's position.
  if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)"))) g_variant_get(parameters, "(ii)", &x, &y);
  const std::string_view name = method;
  if (name == "Activate") {
    // Read in a block of its own because clicked takes the same mutex, which is not recursive.
    bool left_menu;
    {
      std::lock_guard lock(served->mutex);
      left_menu = served->menu_on_left_click;
    }
    served->clicked("left", x, y, left_menu);
  } else if (name == "SecondaryActivate") {
    served->clicked("middle", x, y, false);
  } else if (name == "ContextMenu") {
    served->clicked("right", x, y, true);
  }
  // Sent for each method, with an empty reply, so that the calling host does not wait until its
  // timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
  Tray::Served* served = static_cast<std::shared_ptr<Tray::Served>*>(data)->get();
  std::lock_guard lock(served->mutex);
  const std::string_view name = property;
  if (name == "Category") return g_variant_new_string("ApplicationStatus");
  if (name == "Id") return g_variant_new_string(served->id.c_str());
  if (name == "Title") return g_variant_new_string(served->title.c_str());
  if (name == "Status") return g_variant_new_string(served->visible ? "Active" : "Passive");
  if (name == "IconName") return g_variant_new_string(served->icon_name.c_str());
  if (name == "IconThemePath") return g_variant_new_string(served->icon_folder.c_str());
  if (name == "ItemIsMenu") return g_variant_new_boolean(served->menu_on_left_click && served->menu);
  // A D-Bus object path cannot be empty, so a tray without a menu answers with a placeholder path.
  if (name == "Menu") return g_variant_new_object_path(served->menu ? kTrayMenuPath : "/NO_DBUSMENU");
  // The fields are an icon name, a list of icon pixmaps, a title and a text. The first two stay
  // empty; the title is the tray's own, which is why set_title announces a new tooltip too.
  if (name == "ToolTip") {
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0),
                         served->title.c_str(), served->tooltip.c_str());
  }
  return nullptr;
}

// The null entry is the property setter: the interface declares its properties as read-only.
const GDBusInterfaceVTable kItemVTable = {on_method, on_get_property, nullptr, {}};

}  // namespace

// Blocks on the bus, so it belongs off the main loop. The order of the steps matters: the item and
// its menu are served before the bus name is taken, and the name is taken before the watcher hears
// of it, because hosts may ask for properties as soon as they know the name. On an early return
// the destructor undoes what was done so far.
Result<std::shared_ptr<Tray>> Tray::create(TraySettings settings, std::uint32_t number, const TrayOptions& options,
                                           PngWriter png, TrayMenuHost menus) {
  std::shared_ptr<Tray> tray(new Tray());
  tray->id_ = settings.id;
  tray->png_ = std::move(png);
  // Process id and number keep trays apart: process 4242 with number 3 takes
  // org.kde.StatusNotifierItem-4242-3 and keeps its icons in a folder 4242-3.
  tray->bus_name_ = fmt::format("org.kde.StatusNotifierItem-{}-{}", own_process_id(), number);
  tray->icon_folder_ = options.icon_folder / fmt::format("{}-{}", own_process_id(), number);
  auto served = std::make_shared<Served>();
  served->id = settings.id;
  served->title = std::move(settings.title);
  served->tooltip = std::move(settings.tooltip);
  served->visible = settings.visible;
  served->menu_on_left_click = settings.menu_on_left_click;
  served->menu = std::move(settings.menu);
  served->on_event = std::move(settings.on_event);
  served->menus = std::move(menus);
  tray->served_ = served;
  if (settings.icon) {
    // There is no connection yet, so set_icon stores the icon without announcing it; hosts read it
    // once the item is registered.
    if (Status written = tray->set_icon(std::move(settings.icon)); !written) return err(written.error());
  }

  const int timeout = static_cast<int>(options.call_timeout.count());
  // The item's path is fixed and can be registered once per connection, so several trays in one
  // program need a connection each.
  auto connected = connect_private_bus(G_BUS_TYPE_SESSION, options.bus_address);
  if (!connected.ok()) return err("the session bus is not available: " + connected.error().message);
  tray->connection_ = connected->release();
  GError* raw = nullptr;

  // Is there a watcher at all? Asked before anything is shown.
  GVariantPtr owner(call(tray->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), timeout, &raw));
  if (!owner) return err("the session bus is not available: " + error_message(raw));
  gboolean has_watcher = FALSE;
  g_variant_get(owner.get(), "(b)", &has_watcher);
  if (!has_watcher) return err(std::string(kNoTrayWatcher));

  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  // The item is served on the main loop (the global default context), whatever
  // thread this is. The registration keeps `served` alive until it is undone.
  auto* keep = new std::shared_ptr<Served>(served);
  tray->registration_ = g_dbus_connection_register_object(
      tray->connection_, kItemPath, node->interfaces[0], &kItemVTable, keep,
      [](gpointer p) { delete static_cast<std::shared_ptr<Served>*>(p); }, &raw);
  g_dbus_node_info_unref(node);
  if (tray->registration_ == 0) {
    delete keep;
    return err("the tray item could not be served: " + error_message(raw));
  }
  // Its menu, on the same connection: hosts look for it under the item's name.
  auto exported = TrayMenuExport::serve(tray->connection_, [activate = served->menus.activate](
                                                               const std::shared_ptr<MenuNode>& item) {
    if (activate) activate(item);
  });
  if (!exported) return err(exported.error());
  tray->menu_export_ = std::move(*exported);
  // A null menu, or a resource that is not a MenuNode, exports no menu.
  tray->menu_export_->set_menu(std::dynamic_pointer_cast<MenuNode>(served->menu));
  GVariantPtr named(call(tray->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "RequestName", g_variant_new("(su)", tray->bus_name_.c_str(), 4u /* do not queue */),
                         G_VARIANT_TYPE("(u)"), timeout, &raw));
  if (!named) return err("the tray item could not take its bus name: " + error_message(raw));
  GVariantPtr registered(call(tray->connection_, kWatcherName, kWatcherPath, kWatcherName,
                              "RegisterStatusNotifierItem", g_variant_new("(s)", tray->bus_name_.c_str()), nullptr,
                              timeout, &raw));
  if (!registered) return err(std::string(kNoTrayWatcher) + " (" + error_message(raw) + ")");
  return tray;
}

// Also runs for a tray that create gave up on, hence the checks. The menu export goes first
// because it is served on the connection that is closed below.
Tray::~Tray() {
  menu_export_.reset();
  if (connection_) {
    if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
    // Closing drops the bus name: the watcher takes the item off the desktop.
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  std::error_code ec;
  // This folder belongs to one tray, so removing it whole does not touch another tray's icons.
  if (!icon_folder_.empty()) std::filesystem::remove_all(icon_folder_, ec);
}

// Takes over a floating `parameters` either way: the signal consumes it, and when there is nothing
// to emit on, sinking and dropping it frees it.
void Tray::emit(const char* signal, GVariant* parameters) {
  if (!connection_ || !registration_) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
}

// Writes the new file first, then switches the name, then removes the old file. A failed write
// therefore leaves the current icon in place, and the name that hosts read does not point at a
// file already removed. A null icon clears the name and the folder.
Status Tray::set_icon(std::shared_ptr<Image> icon) {
  std::string old_name;
  std::string new_name;
  if (icon) {
    if (Status folder = private_folder(icon_folder_); !folder) return err("the tray icon could not be written: " + folder.error());
    static std::atomic<std::uint64_t> counter{0};
    // Each icon gets a new name, so IconName changes with the picture and a host that caches icons
    // by name does not keep the old one.
    new_name = fmt::format("icon-{}", ++counter);
    if (Status written = png_ ? png_(*icon, icon_folder_ / (new_name + ".png")) : err("no image writer"); !written) {
      return err("the tray icon could not be written: " + written.error());
    }
  }
  {
    std::lock_guard lock(served_->mutex);
    old_name = served_->icon_name;
    served_->icon_name = new_name;
    served_->icon_folder = icon ? icon_folder_.string() : std::string();
  }
  std::error_code ec;
  if (!old_name.empty()) std::filesystem::remove(icon_folder_ / (old_name + ".png"), ec);
  emit("NewIcon");
  return {};
}

// Updates the stored menu and the exported one before the signal goes out, so a host that reads
// again at once gets the new state. Null takes the menu away.
void Tray::set_menu(std::shared_ptr<Resource> menu) {
  auto node = std::dynamic_pointer_cast<MenuNode>(menu);
  bool left;
  {
    std::lock_guard lock(served_->mutex);
    served_->menu = std::move(menu);
    left = served_->menu_on_left_click;
  }
  if (menu_export_) menu_export_->set_menu(node);
  // Hosts that follow property changes read the item's menu anew.
  if (connection_ && registration_) {
    // The item's interface declares no signal for a new menu, so the change is told through the
    // standard PropertiesChanged signal, with the new values in it.
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Menu", g_variant_new_object_path(node ? kTrayMenuPath : "/NO_DBUSMENU"));
    g_variant_builder_add(&changed, "{sv}", "ItemIsMenu", g_variant_new_boolean(left && node));
    g_dbus_connection_emit_signal(connection_, nullptr, kItemPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged",
                                  g_variant_new("(sa{sv}as)", kItemInterface, &changed, nullptr), nullptr);
  }
}

// For changes inside the nodes of the menu already set; set_menu is for replacing it. LiveTrays
// calls this on the trays still alive.
void Tray::menu_changed() {
  if (menu_export_) menu_export_->changed();
}

void Tray::set_tooltip(std::string tooltip) {
  {
    std::lock_guard lock(served_->mutex);
    served_->tooltip = std::move(tooltip);
  }
  emit("NewToolTip");
}

void Tray::set_title(std::string title) {
  {
    std::lock_guard lock(served_->mutex);
    served_->title = std::move(title);
  }
  emit("NewTitle");
  // The ToolTip property carries the title as well.
  emit("NewToolTip");
}

void Tray::set_visible(bool visible) {
  {
    std::lock_guard lock(served_->mutex);
    served_->visible = visible;
  }
  emit("NewStatus", g_variant_new("(s)", visible ? "Active" : "Passive"));
}

void Tray::set_menu_on_left_click(bool on_left_click) {
  std::lock_guard lock(served_->mutex);
  served_->menu_on_left_click = on_left_click;
}

// ---------------------------------------------------------------- plugin

namespace {

// An optional text argument: absent or null is empty.
Result<std::string> optional_text(const CommandArgs& args, std::string_view key) {
  if (!args.has(key)) return std::string();
  return args.string(key);
}

// An absent argument gives a null image and no error, which set_icon takes as "remove the icon".
Result<std::shared_ptr<Image>> optional_image(App& app, const PageRef& page, const CommandArgs& args,
                                              std::string_view key) {
  if (!args.has(key)) return std::shared_ptr<Image>();
  auto rid = args.u32(key);
  if (!rid) return err(rid.error());
  return app.resources().get<Image>(page, *rid, Image::kKind);
}

Result<std::shared_ptr<Resource>> optional_menu(App& app, const PageRef& page, const CommandArgs& args,
                                                std::string_view key) {
  if (!args.has(key)) return std::shared_ptr<Resource>();
  auto rid = args.u32(key);
  if (!rid) return err(rid.error());
  auto found = app.resources().find(page, *rid);
  if (!found) return err(found.error());
  // Compares the resource's kind rather than its type; a MenuNode reports "menu" for submenus too,
  // so a page may hang a submenu on a tray.
  if ((*found)->kind() != "menu") return err(resource_kind_error(*rid, (*found)->kind(), "menu"));
  return *found;
}

Result<bool> optional_flag(const CommandArgs& args, std::string_view key, bool otherwise) {
  if (!args.has(key)) return otherwise;
  return args.boolean(key);
}

class TrayPlugin final : public Plugin {
 public:
  TrayPlugin(PngWriter png, TrayMenuHost menus, TrayOptions options)
      : png_(std::move(png)), menus_(std::move(menus)), options_(std::move(options)) {}

  std::string name() const override { return "tray"; }

  Status init(App& app) override {
    if (options_.icon_folder.empty()) {
      // Programs without an identifier share the folder "desktop"; the process id in each tray's
      // own folder still keeps them apart.
      const std::string id = app.config().identifier.empty() ? "desktop" : app.config().identifier;
      options_.icon_folder = std::filesystem::path(g_get_user_runtime_dir()) / id / "tray";
    }
    if (menus_.watch) {
      // The watch callback may outlive the plugin. A weak pointer neither keeps the tray list
      // alive nor leaves the callback with a dangling one.
      std::weak_ptr<LiveTrays> weak = live_;
      menus_.watch([weak] {
        if (auto live = weak.lock()) live->menus_changed();
      });
    }
    return {};
  }

  bool invoke(App& app, const std::string& command, Invocation& call) override {
    CommandArgs args(command, call.args);
    const PageRef page = page_of(call);
    ResourceTable& table = app.resources();
    auto settle = [&](const Status& status) {
      if (status) call.responder.resolve(nullptr);
      else call.responder.reject(status.error());
    };

    if (command == "new") {
      create(app, page, args, call);
      return true;
    }
    if (command == "get_by_id" || command == "remove_by_id") {
      auto id = args.string("id");
      if (!id) {
        call.responder.reject(id.error());
        return true;
      }
      // An unknown id is no error: get_by_id answers null, and remove_by_id succeeds with nothing
      // to remove.
      std::optional<ResourceId> rid = find_by_id(table, page, *id);
      if (command == "get_by_id") {
        call.responder.resolve(rid ? Json(*rid) : Json(nullptr));
      } else {
        settle(rid ? table.close(page, *rid) : Status());
      }
      return true;
    }

    static const char* const kSetters[] = {"set_icon",    "set_menu",           "set_tooltip",
                                           "set_title",   "set_visible",        "set_temp_dir_path",
                                           "set_icon_as_template", "set_icon_with_as_template",
                                           "set_show_menu_on_left_click"};
    // The name is checked before `rid` is read, so an unknown command returns false instead of
    // being rejected for a missing argument. A new setter must be added to this list as well as to
    // the branches below.
    if (std::find(std::begin(kSetters), std::end(kSetters), command) == std::end(kSetters)) return false;
    auto rid = args.u32("rid");
    if (!rid) {
      call.responder.reject(rid.error());
      return true;
    }
    auto tray = table.get<Tray>(page, *rid, Tray::kKind);
    if (!tray) {
      call.responder.reject(tray.error());
      return true;
    }
    // `tray` holds a shared pointer, so the object lasts until the command is done.
    Tray& t = **tray;
    if (command == "set_icon" || command == "set_icon_with_as_template") {
      auto icon = optional_image(app, page, args, "icon");
      settle(icon ? t.set_icon(*icon) : Status(err(icon.error())));
    } else if (command == "set_menu") {
      auto menu = optional_menu(app, page, args, "menu");
      if (menu) t.set_menu(*menu);
      settle(menu ? Status() : Status(err(menu.error())));
    } else if (command == "set_tooltip" || command == "set_title") {
      const char* key = command == "set_title" ? "title" : "tooltip";
      auto text = optional_text(args, key);
      if (text && command == "set_title") t.set_title(*text);
      if (text && command == "set_tooltip") t.set_tooltip(*text);
      settle(text ? Status() : Status(err(text.error())));
    } else if (command == "set_visible" || command == "set_show_menu_on_left_click") {
      const char* key = command == "set_visible" ? "visible" : "onLeftClick";
      auto flag = args.boolean(key);
      if (flag && command == "set_visible") t.set_visible(*flag);
      if (flag && command != "set_visible") t.set_menu_on_left_click(*flag);
      settle(flag ? Status() : Status(err(flag.error())));
    } else if (command == "set_temp_dir_path") {
      // Icon files stay in the program's private folder: a page never names
      // where the program writes.
      settle(args.has("path") ? Status(err("the tray keeps its icon files in the program's private runtime folder"))
                              : Status());
    } else {
      settle({});  // set_icon_as_template: template icons are a macOS notion
    }
    return true;
  }

 private:
  // The calling page's tray named `id`.
  std::optional<ResourceId> find_by_id(ResourceTable& table, const PageRef& page, const std::string& id) {
    std::lock_guard lock(mutex_);
    for (auto it = ids_.begin(); it != ids_.end();) {
      auto tray = table.get<Tray>(page, it->first, Tray::kKind);
      if (!tray && tray.error() == resource_not_found_error(it->first)) {
        it = ids_.erase(it);  // closed or released since
        continue;
      }
      if (tray && (*tray)->id() == id) return it->first;
      ++it;
    }
    return std::nullopt;
  }

  void create(App& app, const PageRef& page, const CommandArgs& args, Invocation& call) {
    TraySettings settings;
    // Each step runs only if the one before it succeeded and otherwise passes its error on. A bad
    // title thus travels through tooltip, icon, menu and left, and the single check on `left`
    // covers them all.
    auto id = optional_text(args, "id");
    auto title = id ? optional_text(args, "title") : Result<std::string>(err(id.error()));
    auto tooltip = title ? optional_text(args, "tooltip") : Result<std::string>(err(title.error()));
    auto icon = tooltip ? optional_image(app, page, args, "icon") : Result<std::shared_ptr<Image>>(err(tooltip.error()));
    auto menu = icon ? optional_menu(app, page, args, "menu") : Result<std::shared_ptr<Resource>>(err(icon.error()));
    auto left = menu ? optional_flag(args, "showMenuOnLeftClick", true) : Result<bool>(err(menu.error()));
    if (!left) {
      call.responder.reject(left.error());
      return;
    }
    settings.title = std::move(*title);
    settings.tooltip = std::move(*tooltip);
    settings.icon = std::move(*icon);
    settings.menu = std::move(*menu);
    settings.menu_on_left_click = *left;
    if (args.has("onEvent")) {
      settings.on_event = channel_arg(call, "onEvent");
      if (!settings.on_event) {
        call.responder.reject(invalid_argument_error(command_name(), "onEvent", "expected a channel reference"));
        return;
      }
    }
    // The id is taken while the calling document is surely current; the bus
    // work happens on a thread of its own.
    ResourceTable& table = app.resources();
    // Reserved before the id is settled because the number doubles as the default: a tray made
    // without an id under rid 7 is named "7". From here on each way out must either place a tray
    // under the rid or close it.
    const ResourceId rid = table.reserve(page);
    settings.id = id->empty() ? std::to_string(rid) : std::move(*id);
    if (find_by_id(table, page, settings.id)) {
      (void)table.close(page, rid);
      call.responder.reject(fmt::format("a tray with id {} already exists", settings.id));
      return;
    }
    // The application handle, page, settings and responder are held by the thread itself, since
    // the call they came from is over by the time the bus answers. `mutable` lets the settings be
    // moved on into Tray::create.
    std::thread([this, app, page, rid, settings = std::move(settings), responder = call.responder]() mutable {
      ResourceTable& table = app.resources();
      auto tray = Tray::create(std::move(settings), rid, options_, png_, menus_);
      if (!tray) {
        (void)table.close(page, rid);
        log::warn(kLogTarget, "A tray icon could not be made: {}", tray.error());
        responder.reject(tray.error());
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ids_[rid] = page;
      }
      // Done before place, which takes the pointer away; from here on the tray hears of menu
      // changes.
      live_->add(*tray);
      // The tray is released (on the main loop, where its item is served).
      if (table.place(rid, std::move(*tray))) {
        responder.resolve(rid);
      } else {
        responder.reject(resource_not_found_error(rid));
      }
    }).detach();
  }

  static std::string_view command_name() { return "new"; }

  // The trays made, told of menu changes (their exported menus may show them).
  struct LiveTrays {
    std::mutex mutex;
    // Weak, so that being listed here does not keep a closed tray on the desktop.
    std::vector<std::weak_ptr<Tray>> trays;

    void add(const std::shared_ptr<Tray>& tray) {
      std::lock_guard lock(mutex);
      // Closed trays are swept out at each addition, which keeps the list from growing as a page
      // makes and closes trays.
      std::erase_if(trays, [](const std::weak_ptr<Tray>& t) { return t.expired(); });
      trays.push_back(tray);
    }
    void menus_changed() {
      // The trays are held by shared pointers and told after the lock is released, so none goes
      // away halfway and a new tray can be added meanwhile.
      std::vector<std::shared_ptr<Tray>> now;
      {
        std::lock_guard lock(mutex);
        for (const auto& t : trays)
          if (auto tray = t.lock()) now.push_back(std::move(tray));
      }
      for (const auto& tray : now) tray->menu_changed();
    }
  };

  PngWriter png_;
  TrayMenuHost menus_;
  TrayOptions options_;
  std::shared_ptr<LiveTrays> live_ = std::make_shared<LiveTrays>();
  // Guards ids_, which commands read and the threads that make trays write to.
  std::mutex mutex_;
  std::map<ResourceId, PageRef> ids_;
};

}  // namespace

std::shared_ptr<Plugin> make_tray_plugin(PngWriter png, TrayMenuHost menus, TrayOptions options) {
  return std::make_shared<TrayPlugin>(std::move(png), std::move(menus), std::move(options));
}

}  // namespace vaxo
