// Tray icons from a real page: without a watcher on the bus `new` is refused
// and everything else goes on; with a stand-in watcher the item registers,
// shows what the page set, tells the page of clicks, and leaves the bus when
// it is removed or its page is replaced. A tray's menu opens as a real GTK
// menu at the pointer on the clicks that ask for it, and its items reach the
// page as menu events.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>

#include "page_fixture.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/private_bus.hpp"
#include "framework/plugins/tray.hpp"
#include "platform/glib_ref.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "</interface></node>";

class TrayPage : public DesktopPluginPage {
 protected:
  // A skip inside the base SetUp only returns from that function, so it is checked here before the
  // bus is looked up.
  void SetUp() override {
    DesktopPluginPage::SetUp();
    if (IsSkipped()) return;
    // Only the address is kept. Each bus_call opens its own connection from it, apart from any the
    // program under test uses.
    session_.reset(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!session_) GTEST_SKIP() << "needs a session bus (the test command runs under dbus-run-session)";
  }

  // A call to the bus from another thread while the main loop (which serves
  // the tray items) keeps running.
  GVariantPtr bus_call(const std::string& name, const std::string& path, const std::string& interface,
                       const std::string& method, GVariant* parameters) {
    const std::string address = session_.get();
    // New parameters arrive as a floating reference. Sinking it gives this function a reference of
    // its own, so the call does not consume it and it is released once after the reply. Null
    // stands for a method without arguments.
    GVariant* floating = parameters ? g_variant_ref_sink(parameters) : nullptr;
    // The tray answers from this process's main loop. A blocking call on this thread would wait
    // for a reply that only this thread can produce, so the call runs on another one. Everything
    // is captured by value.
    auto reply = std::async(std::launch::async, [=] {
      // A private connection, so closing it below cannot disturb the shared session connection.
      // The message bus flag is what makes it register with the bus.
      GDBusConnection* c = g_dbus_connection_new_for_address_sync(
          address.c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, nullptr);
      // A failed call, or one unanswered for 5000 ms, yields null. Without auto start, asking
      // about an absent name cannot launch a service for it.
      GVariant* r = c ? g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), interface.c_str(), method.c_str(),
                                                    floating, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                                                    nullptr)
                      : nullptr;
      if (c) {
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
      }
      return r;
    });
    // Looks at the future without blocking, while wait_until keeps the main loop turning so that
    // the tray can answer.
    EXPECT_TRUE(h().wait_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // Takes over the reference returned by the thread; callers have to check for null.
    GVariantPtr out(reply.get());
    if (floating) g_variant_unref(floating);
    return out;
  }
  bool has_owner(const std::string& name) {
    // Asks the bus itself, not the item, so the answer is available even when the name has gone.
    GVariantPtr r = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             g_variant_new("(s)", name.c_str()));
    // A failed call also reads as false, the same as a name without an owner.
    gboolean owned = FALSE;
    if (r) g_variant_get(r.get(), "(b)", &owned);
    return owned;
  }
  Json item_properties(const std::string& name) {
    // Reads the properties the way a tray host does. A failed call gives an empty object, and
    // property types not handled below are left out.
    GVariantPtr r = bus_call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "GetAll",
                             g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    Json out = Json::object();
    if (!r) return out;
    GVariantIter* iter = nullptr;
    g_variant_get(r.get(), "(a{sv})", &iter);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // The key is borrowed from the reply, but each value is a new reference and is released at the
    // end of the round.
    while (g_variant_iter_next(iter, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
        out[key] = g_variant_get_string(value, nullptr);
      } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
        out[key] = static_cast<bool>(g_variant_get_boolean(value));
      } else if (std::string_view(key) == "ToolTip") {
        const gchar *title = nullptr, *text = nullptr;
        // The tooltip holds an icon name, icon images, a title and a text. The nulls skip the
        // first two.
        g_variant_get(value, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, &text);
        out[key] = Json::array({title, text});
      }
      g_variant_unref(value);
    }
    g_variant_iter_free(iter);
    return out;
  }
  std::string registered_item(StandInService& watcher) {
    std::string name;
    // Registration happens over the bus and may arrive after the page's call has returned, hence
    // the wait. The result is ignored, because an empty list below already gives an empty name.
    h().wait_until([&] { return !watcher.calls().empty(); }, std::chrono::seconds(5));
    auto calls = watcher.calls();
    if (!calls.empty()) {
      const gchar* n = nullptr;
      // The string is borrowed from the message in `calls`, so it is copied into `name` before
      // that list goes away.
      g_variant_get(calls.front().parameters.get(), "(&s)", &n);
      name = n;
    }
    return name;
  }

  GCharPtr session_;
};

TEST_F(TrayPage, WithoutAWatcherNewIsRefusedAndTheProgramGoesOn) {
  // A watcher already on the bus would accept the tray, and the refusal could not be tested.
  ASSERT_FALSE(has_owner("org.kde.StatusNotifierWatcher"));
  // The refusal is settled into an "err" value, because a rejected promise would otherwise end the
  // script before the second call could show that the page still works.
  Json out = run(R"JS(
    return {
      tray: await settle(D.invoke("plugin:tray|new", { title: "T" })),
      after: await D.invoke("plugin:image|new", { rgbaBase64: "AAAAAA==", width: 1, height: 1 }),
    };
  )JS");
  EXPECT_EQ(out["tray"], (Json{{"err", std::string(kNoTrayWatcher)}}));
  // A resource id for the image: the refused tray did not stop the next plugin call.
  EXPECT_TRUE(out["after"].is_number_integer());
}

TEST_F(TrayPage, ATrayShowsWhatThePageSetAndTellsItOfClicks) {
  // Has to be on the bus before the page runs, since `new` is refused when there is no watcher.
  StandInService watcher(session_.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml);
  ASSERT_TRUE(watcher.owns_name());
  auto window = h().open_main(page_url());
  ASSERT_TRUE(window) << window.error();
  // The script leaves the tray's id and the click list on `window`, because constants do not
  // outlive one eval and the later scripts need both.
  auto made = h().eval(*window, R"JS(
    const D = window.__DESKTOP__;
    window.clicks = [];
    const channel = new D.Channel((m) => window.clicks.push(m));
    // 2x1 pixels: opaque red, half-transparent blue.
    const icon = await D.invoke("plugin:image|new", { rgbaBase64: btoa("\xff\x00\x00\xff\x00\x00\xff\x80"), width: 2, height: 1 });
    window.rid = await D.invoke("plugin:tray|new", { id: "main-tray", icon, title: "Agent", tooltip: "Idle", onEvent: channel });
    return {
      rid: window.rid,
      byId: await D.invoke("plugin:tray|get_by_id", { id: "main-tray" }),
      unknownId: await D.invoke("plugin:tray|get_by_id", { id: "other" }),
      sameId: await D.invoke("plugin:tray|new", { id: "main-tray" }).then(() => "made", (e) => e),
    };
  )JS");
  ASSERT_TRUE(made) << made.error();
  // The lookup returns the id that `new` gave, not a second handle; an unknown name gives null
  // instead of an error.
  EXPECT_EQ((*made)["byId"], (*made)["rid"]);
  EXPECT_EQ((*made)["unknownId"], nullptr);
  // A tray id can be taken only once while its tray lives.
  EXPECT_EQ((*made)["sameId"], "a tray with id main-tray already exists");

  const std::string item = registered_item(watcher);
  ASSERT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;
  Json props = item_properties(item);
  EXPECT_EQ(props["Id"], "main-tray");
  EXPECT_EQ(props["Title"], "Agent");
  EXPECT_EQ(props["Status"], "Active");
  // The tooltip's title is the tray's title, and only the second part is the text the page set as
  // tooltip.
  EXPECT_EQ(props["ToolTip"], Json::array({"Agent", "Idle"}));
  EXPECT_EQ(props["ItemIsMenu"], false);  // no menu yet

  // The icon: a PNG in a private folder under the runtime folder.
  const fs::path folder = props["IconThemePath"].get<std::string>();
  // The host gets a folder and a bare name, so the file it looks for is the two joined with
  // ".png".
  const fs::path file = folder / (props["IconName"].get<std::string>() + ".png");
  EXPECT_TRUE(folder.string().starts_with(std::string(g_get_user_runtime_dir()) + "/com.vaxo.security.test/tray/"));
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The icon folder is closed to other users, whatever the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  GError* error = nullptr;
  GObjectPtr<GdkPixbuf> png(gdk_pixbuf_new_from_file(file.c_str(), &error));
  // Accepts null, so it serves both outcomes; the pointer is checked right after.
  g_clear_error(&error);
  ASSERT_TRUE(png);
  EXPECT_EQ(gdk_pixbuf_get_width(png.get()), 2);
  const guchar* px = gdk_pixbuf_read_pixels(png.get());
  // Two pixels of four channels in one row. The blue pixel keeps 255 next to its alpha of 128, so
  // the colours were not multiplied by the alpha on the way.
  EXPECT_EQ(std::vector<int>(px, px + 8), (std::vector<int>{255, 0, 0, 255, 0, 0, 255, 128}));

  // Clicks reach the page's channel.
  bus_call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 10, 20));
  bus_call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", g_variant_new("(ii)", 1, 2));
  // Gives `clicks` its type and a first value; the clicks travel to the page on their own time, so
  // the loop below reads the list again until both are there.
  auto clicks = h().eval(*window, "return window.clicks;");
  ASSERT_TRUE(clicks) << clicks.error();
  ASSERT_TRUE(h().wait_until([&] {
    clicks = h().eval(*window, "return window.clicks;");
    return clicks && clicks->size() == 2;
  }));
  EXPECT_EQ((*clicks)[0], (Json{{"type", "click"}, {"id", "main-tray"}, {"button", "left"}, {"x", 10}, {"y", 20}}));
  EXPECT_EQ((*clicks)[1]["button"], "right");

  // Setters, and what they refuse.
  auto set = h().eval(*window, R"JS(
    const D = window.__DESKTOP__;
    const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));
    return {
      title: await D.invoke("plugin:tray|set_title", { rid: window.rid, title: "Agent busy" }),
      hidden: await D.invoke("plugin:tray|set_visible", { rid: window.rid, visible: false }),
      noIcon: await D.invoke("plugin:tray|set_icon", { rid: window.rid, icon: null }),
      template: await D.invoke("plugin:tray|set_icon_as_template", { rid: window.rid, asTemplate: true }),
      tempDir: await settle(D.invoke("plugin:tray|set_temp_dir_path", { rid: window.rid, path: "/tmp" })),
      notATray: await settle(D.invoke("plugin:tray|set_title", { rid: 999999, title: "x" })),
      noRid: await settle(D.invoke("plugin:tray|set_visible", { visible: true })),
      notAMenu: await settle(D.invoke("plugin:tray|set_menu", { rid: window.rid, menu: window.rid })),
    };
  )JS");
  ASSERT_TRUE(set) << set.error();
  // A setter returns nothing to the page, which arrives here as null.
  EXPECT_EQ((*set)["title"], nullptr);
  EXPECT_EQ((*set)["tempDir"], (Json{{"err", "the tray keeps its icon files in the program's private runtime folder"}}));
  EXPECT_EQ((*set)["notATray"], (Json{{"err", "resource id 999999 not found"}}));
  EXPECT_EQ((*set)["noRid"], (Json{{"err", "Command set_visible is missing the required argument \"rid\""}}));
  // The id exists but belongs to a tray, so the error names the wrong kind, unlike the "not found"
  // for 999999.
  EXPECT_EQ((*set)["notAMenu"], (Json{{"err", "resource id " + (*made)["rid"].dump() + " is a tray, not a menu"}}));
  // Read again from the bus, to see what a host would see after the setters: hiding turns the
  // status to "Passive", and removing the icon empties its name and deletes the file.
  props = item_properties(item);
  EXPECT_EQ(props["Title"], "Agent busy");
  EXPECT_EQ(props["Status"], "Passive");
  EXPECT_EQ(props["IconName"], "");
  EXPECT_FALSE(fs::exists(file));

  // Removed: the item leaves the bus and its files go.
  auto removed = h().eval(*window, "return await window.__DESKTOP__.invoke('plugin:tray|remove_by_id', { id: 'main-tray' });");
  ASSERT_TRUE(removed) << removed.error();
  // The name is given up on the bus a little after the page's call returns, so this waits up to 5
  // s.
  EXPECT_TRUE(h().wait_until([&] { return !has_owner(item); }, std::chrono::seconds(5)));
  EXPECT_FALSE(fs::exists(folder));
}

// The menu a tray shows: a mapped menu on a popup window of its own.
GtkWidget* shown_tray_menu() {
  // Null when no tray menu is on screen. Tests use that result both to wait for a menu to open and
  // to see it closed.
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  // GTK puts each popup menu in a toplevel window of its own, so the menu is that window's child.
  // Menus attached to a widget, such as those of a menu bar, do not count.
  for (GList* l = all; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child) && !gtk_menu_get_attach_widget(GTK_MENU(child)))
      found = child;
  }
  // Only the list belongs to the caller; the windows in it are not referenced and must not be
  // released.
  g_list_free(all);
  return found;
}

std::vector<std::string> item_labels(GtkWidget* menu) {
  std::vector<std::string> out;
  // As above, the list is freed and its widgets are not. The labels come out in the order the menu
  // shows them.
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l; l = l->next) out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
  g_list_free(items);
  return out;
}

TEST_F(TrayPage, TheMenuOpensAtThePointerOnTheClicksThatAskForIt) {
  StandInService watcher(session_.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml);
  auto window = h().open_main(page_url());
  ASSERT_TRUE(window) << window.error();
  // This channel stores only the button name, so the comparisons below are with plain strings.
  // Item activations are collected separately in `events`.
  auto made = h().eval(*window, R"JS(
    const D = window.__DESKTOP__;
    window.clicks = [];
    window.events = [];
    await D.event.listen("menu-item-activated", (e) => window.events.push(e.payload));
    const channel = new D.Channel((m) => window.clicks.push(m.button));
    const menu = await D.invoke("plugin:menu|new", { items: [{ id: "show", text: "Show" }, { id: "quit", text: "Quit" }] });
    window.rid = await D.invoke("plugin:tray|new", { menu, onEvent: channel });
    return window.rid;
  )JS");
  ASSERT_TRUE(made) << made.error();
  const std::string item = registered_item(watcher);
  ASSERT_FALSE(item.empty());
  // The same property was false for the tray without a menu; it tells a host that the item has
  // one.
  EXPECT_EQ(item_properties(item)["ItemIsMenu"], true);
  // The position 5,5 sent here differs from the pointer's 300,200, so a menu that followed the
  // message would fail the position check below.
  const auto click = [&](const char* method) {
    bus_call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 5, 5));
  };
  // Uses an expectation because an assertion cannot be used in a lambda that returns a value; a
  // failed script gives a null Json.
  const auto page = [&](const std::string& script) {
    auto out = h().eval(*window, script);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : Json();
  };

  // Right click: the menu, at the pointer; an item activated reaches the page.
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
  gdk_device_warp(pointer, gdk_screen_get_default(), 300, 200);
  // The display server moves the pointer in its own time. Without the wait the menu could open at
  // the old position.
  ASSERT_TRUE(h().wait_until([&] {
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return x == 300 && y == 200;
  }));
  click("ContextMenu");
  GtkWidget* menu = nullptr;
  // Keeps the widget found by the last try, so `menu` is set as soon as the wait succeeds.
  ASSERT_TRUE(h().wait_until([&] { return (menu = shown_tray_menu()) != nullptr; }));
  EXPECT_EQ(item_labels(menu), (std::vector<std::string>{"Show", "Quit"}));
  int x = 0, y = 0;
  // The popup's origin is in screen coordinates, as the pointer's position is. The 8 pixels
  // allowed below leave room for borders and offsets.
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(menu)), &x, &y);
  EXPECT_NEAR(x, 300, 8);
  EXPECT_NEAR(y, 200, 8);
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  // Activates the second item, "Quit", the way a user's choice would. The last argument makes the
  // menu close afterwards.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), GTK_WIDGET(g_list_nth_data(items, 1)), TRUE);
  g_list_free(items);
  Json events;
  // Each try stores the list, so after a failure the message shows what did arrive.
  EXPECT_TRUE(h().wait_until([&] { return (events = page("return window.events;")).size() == 1; })) << events;
  EXPECT_EQ(events[0]["id"], "quit");
  EXPECT_TRUE(events[0]["rid"].is_number_integer());
  EXPECT_TRUE(h().wait_until([] { return shown_tray_menu() == nullptr; }));

  // Which click shows the menu and which reaches the page's channel.
  struct Case {
    // Covers both values of the left-click setting. Activate follows the setting: true opens the
    // menu and false tells the page "left". ContextMenu opens the menu although the setting is
    // off, and SecondaryActivate reaches the page as "middle" although it is on.
    const char* method;
    bool menu_on_left_click;
    const char* to_page;  // the button the page hears of, or null: the menu shows
  };
  const Case cases[] = {
      {"Activate", true, nullptr},
      {"Activate", false, "left"},
      {"ContextMenu", false, nullptr},
      {"SecondaryActivate", true, "middle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + (c.menu_on_left_click ? " with" : " without") + " the menu on left click");
    page("return await window.__DESKTOP__.invoke('plugin:tray|set_show_menu_on_left_click', { rid: window.rid, onLeftClick: " +
         std::string(c.menu_on_left_click ? "true" : "false") + " });");
    // Emptied before each click, so a list with one entry can only come from this case.
    page("window.clicks = []; return 1;");
    click(c.method);
    if (c.to_page) {
      Json clicks;
      EXPECT_TRUE(h().wait_until([&] { return !(clicks = page("return window.clicks;")).empty(); }));
      EXPECT_EQ(clicks, Json::array({c.to_page}));
      // The page heard of the click, so the menu must not have opened as well.
      EXPECT_EQ(shown_tray_menu(), nullptr);
    } else {
      ASSERT_TRUE(h().wait_until([&] { return (menu = shown_tray_menu()) != nullptr; }));
      // Closed before the next case, or its search would find this menu and take it for a new one.
      gtk_menu_shell_deactivate(GTK_MENU_SHELL(menu));
      EXPECT_TRUE(h().wait_until([] { return shown_tray_menu() == nullptr; }));
      // Opening the menu uses up the click: the page is not told of it as well.
      EXPECT_EQ(page("return window.clicks;"), Json::array());
    }
  }

  // Without a menu every click is the page's again.
  page("window.clicks = []; return await window.__DESKTOP__.invoke('plugin:tray|set_menu', { rid: window.rid, menu: null });");
  // The same method opened the menu at the start of this test; with the menu taken away it must
  // reach the page as "right".
  click("ContextMenu");
  Json clicks;
  EXPECT_TRUE(h().wait_until([&] { return !(clicks = page("return window.clicks;")).empty(); }));
  EXPECT_EQ(clicks, Json::array({"right"}));
  EXPECT_EQ(shown_tray_menu(), nullptr);
}

// A real tray host: xfce4-panel with only its status-tray plugin (which
// serves the StatusNotifierWatcher), on this test's display and session bus,
// with its settings daemon and configuration in a folder of its own.
class XfcePanelHost {
 public:
  static constexpr const char* kPanel = "/usr/bin/xfce4-panel";
  // The path of a 64-bit x86 Debian-style system. Where the daemon lies elsewhere, installed() is
  // false and the test is skipped.
  static constexpr const char* kSettingsDaemon = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd";

  static bool installed() { return fs::exists(kPanel) && fs::exists(kSettingsDaemon); }

  XfcePanelHost() {
    // xfconf reads a channel from a file of its name below XDG_CONFIG_HOME, so the panel finds its
    // setup here and asks for nothing from the user's.
    const fs::path channels = folder_.path() / "config/xfce4/xfconf/xfce-perchannel-xml";
    fs::create_directories(channels);
    // The file is written and closed within this statement, before the daemon starts. It describes
    // one panel whose only plugin id, 1, leads to "plugin-1", the status tray.
    std::ofstream(channels / "xfce4-panel.xml") << R"XML(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)XML";
    // Both children get the same folders, so the panel and its settings daemon work on the same
    // configuration.
    const std::map<std::string, std::string> env = {
        {"XDG_CONFIG_HOME", (folder_.path() / "config").string()},
        {"XDG_CACHE_HOME", (folder_.path() / "cache").string()},
        {"XDG_DATA_HOME", (folder_.path() / "data").string()},
        {"NO_AT_BRIDGE", "1"},
    };
    // The settings daemon first: one the bus started would read the user's own.
    settings_ = std::make_unique<test::Child>(std::vector<std::string>{kSettingsDaemon}, env, folder_.path() / "xfconfd.log");
    // Started without its check for a window manager, so it can come up on a bare test display.
    panel_ = std::make_unique<test::Child>(std::vector<std::string>{kPanel, "--disable-wm-check"}, env,
                                     folder_.path() / "panel.log");
  }
  ~XfcePanelHost() {
    // The panel goes first because it uses the settings daemon. Both have stopped before the
    // members are destroyed, so no child still writes to the folder as it is removed.
    panel_->stop(std::chrono::seconds(2));
    settings_->stop(std::chrono::seconds(2));
  }
  // Read on demand, for failure messages and for the check that the panel logged no layout error.
  std::string log() const { return test::read_file(folder_.path() / "panel.log"); }

 private:
  // Declared first and therefore destroyed last: the children's logs and configuration lie in it.
  TempDir folder_;
  std::unique_ptr<test::Child> settings_;
  std::unique_ptr<test::Child> panel_;
};

// A dbusmenu layout node "(ia{sv}av)" as JSON: its properties, and its
// children under "children" when it has any. `ids` gets each label's id.
Json dbusmenu_layout_json(GVariant* node, std::map<std::string, int>& ids) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  // The "@" forms hand out new references to both containers, which are released at the end of the
  // function.
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  Json out = Json::object();
  GVariantIter iter;
  g_variant_iter_init(&iter, props);
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
    // Values of other types are left out, so a comparison does not notice them.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out[key] = g_variant_get_string(value, nullptr);
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) out[key] = static_cast<bool>(g_variant_get_boolean(value));
    else if (g_variant_is_of_type(value, G_VARIANT_TYPE_INT32)) out[key] = g_variant_get_int32(value);
    g_variant_unref(value);
  }
  // Entries are added and never cleared. After a rename both the old and the new label are in the
  // map, which lets the test compare their ids. A separator has no label and gets no entry.
  if (out.contains("label")) ids[out["label"].get<std::string>()] = id;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is packed in a variant of its own, so it is unpacked once more before the
    // recursion; both references are released.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    // Adding to a missing key creates the array, so a node without children has no "children" at
    // all and compares equal to the short form in the tests.
    out["children"].push_back(dbusmenu_layout_json(child, ids));
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

TEST_F(TrayPage, ARealPanelReadsTheTrayMenuOverDbusmenuAndItsClicksReachThePage) {
  if (!XfcePanelHost::installed()) GTEST_SKIP() << "needs xfce4-panel and xfconf";
  // The name has to be free, or the wait below would be satisfied by another watcher and not by
  // this panel.
  ASSERT_FALSE(has_owner("org.kde.StatusNotifierWatcher"));
  // On the heap, so the test can stop the panel before its end and see its bus name go.
  auto panel = std::make_unique<XfcePanelHost>();
  // A generous limit, as a settings daemon and a panel have to start; the panel's log goes into
  // the failure message.
  ASSERT_TRUE(h().wait_until([&] { return has_owner("org.kde.StatusNotifierWatcher"); }, std::chrono::seconds(20)))
      << panel->log();

  auto window = h().open_main(page_url());
  ASSERT_TRUE(window) << window.error();
  const auto page = [&](const std::string& script) {
    auto out = h().eval(*window, script);
    EXPECT_TRUE(out) << out.error();
    return out ? *out : Json();
  };
  // The menu covers each kind of node: a plain item, an unchecked check item, a separator and a
  // submenu with a disabled item. Its id stays on `window` for the changes made later.
  const Json rid = page(R"JS(
    const D = window.__DESKTOP__;
    window.events = [];
    await D.event.listen("menu-item-activated", (e) => window.events.push(e.payload));
    window.menu = await D.invoke("plugin:menu|new", { items: [
      { id: "show", text: "_Show" },
      { id: "notify", kind: "check", text: "Notify", checked: false },
      { kind: "separator" },
      { id: "more", text: "More", items: [{ id: "about", text: "About", enabled: false }] },
    ] });
    window.rid = await D.invoke("plugin:tray|new", { id: "t", menu: window.menu });
    return window.rid;
  )JS");
  ASSERT_TRUE(rid.is_number_integer()) << rid;
  const std::string item = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), rid.get<int>());

  // The panel's own watcher took the item, and the item names its menu.
  const auto panel_holds_item = [&] {
    GVariantPtr r = bus_call("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties",
                             "Get", g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "RegisteredStatusNotifierItems"));
    if (!r) return false;
    // Printing the whole reply and searching it works whether the watcher lists the bare name or
    // adds an object path to it.
    GCharPtr text(g_variant_print(r.get(), FALSE));
    return std::string_view(text.get()).find(item) != std::string_view::npos;
  };
  EXPECT_TRUE(h().wait_until(panel_holds_item, std::chrono::seconds(10))) << panel->log();
  const Json props = item_properties(item);
  // The object path below which the menu is served; the layout and event calls use the same one.
  ASSERT_EQ(props["Menu"], "/MenuBar");
  EXPECT_EQ(props["ItemIsMenu"], true);

  // What a panel reads: GetLayout of the whole menu.
  std::map<std::string, int> ids;
  // Asks for node 0, the root, to depth -1, which means all levels, with an empty list of property
  // names, which means all of them. Each call also records the labels' ids in `ids`.
  const auto layout = [&](unsigned* revision = nullptr) {
    GVariantPtr r = bus_call(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // A failed call gives a null Json, which no expected layout equals.
    if (!r) return Json();
    guint32 rev = 0;
    GVariant* root = nullptr;
    g_variant_get(r.get(), "(u@(ia{sv}av))", &rev, &root);
    if (revision) *revision = rev;
    Json out = dbusmenu_layout_json(root, ids);
    g_variant_unref(root);
    return out;
  };
  unsigned first_revision = 0;
  // Properties at their defaults are not sent: an enabled item has no "enabled", and only "About"
  // carries false. The underscore of "_Show" stays in, for the panel to turn into a mnemonic.
  EXPECT_EQ(layout(&first_revision), Json::parse(R"({
    "children-display": "submenu",
    "children": [
      { "label": "_Show" },
      { "label": "Notify", "toggle-type": "checkmark", "toggle-state": 0 },
      { "type": "separator" },
      { "label": "More", "children-display": "submenu", "children": [{ "label": "About", "enabled": false }] }
    ]
  })"));

  // A click from the panel is the page's menu event, as in the window's own menu.
  const auto clicked = [&](const std::string& label) {
    return bus_call(item, "/MenuBar", "com.canonical.dbusmenu", "Event",
                    g_variant_new("(isvu)", ids.at(label), "clicked", g_variant_new_int32(0), 0u));
  };
  EXPECT_TRUE(clicked("_Show"));
  EXPECT_TRUE(clicked("Notify"));
  EXPECT_TRUE(clicked("About"));  // disabled: answered, not activated
  Json events;
  // Waits for two events or more, so a third one from the disabled item would fail the exact count
  // that follows instead of being accepted.
  EXPECT_TRUE(h().wait_until([&] { return (events = page("return window.events;")).size() >= 2; })) << events;
  ASSERT_EQ(events.size(), 2u) << events;
  EXPECT_EQ(events[0]["id"], "show");
  EXPECT_TRUE(events[0]["rid"].is_number_integer());
  EXPECT_FALSE(events[0].contains("checked"));
  EXPECT_EQ(events[1]["id"], "notify");
  // The check item started unchecked, and the click turned it over before the event was sent.
  EXPECT_EQ(events[1]["checked"], true);

  // Changes made after the tray was: the next GetLayout shows them.
  page(R"JS(
    const D = window.__DESKTOP__;
    const show = await D.invoke("plugin:menu|get", { rid: window.menu, id: "show" });
    await D.invoke("plugin:menu|set_text", { rid: show.rid, text: "Open" });
    await D.invoke("plugin:menu|remove_at", { rid: window.menu, position: 2 });
    await D.invoke("plugin:menu|append", { rid: window.menu, items: [{ id: "quit", text: "Quit" }] });
    return 1;
  )JS");
  // Remembered from the layout before the rename, for comparison with the id that "Open" gets.
  const int show_id = ids.at("_Show");
  unsigned revision = 0;
  // Position 2 was the separator, so it is gone and "More" has moved up. The toggle state is now
  // 1, left by the earlier click.
  EXPECT_EQ(layout(&revision), Json::parse(R"({
    "children-display": "submenu",
    "children": [
      { "label": "Open" },
      { "label": "Notify", "toggle-type": "checkmark", "toggle-state": 1 },
      { "label": "More", "children-display": "submenu", "children": [{ "label": "About", "enabled": false }] },
      { "label": "Quit" }
    ]
  })"));
  // A host uses the revision to tell a newer layout from the one it has, so it must grow with the
  // changes.
  EXPECT_GT(revision, first_revision);
  EXPECT_EQ(ids.at("Open"), show_id);  // the same item keeps its id
  // "Quit" was appended after the tray was made; its id is known only from the second layout.
  EXPECT_TRUE(clicked("Quit"));
  EXPECT_TRUE(h().wait_until([&] { return (events = page("return window.events;")).size() == 3; })) << events;
  EXPECT_EQ(events.back()["id"], "quit");

  // A new menu replaces the layout; without one the item names none.
  page(R"JS(
    const D = window.__DESKTOP__;
    const other = await D.invoke("plugin:menu|new", { items: [{ id: "only", text: "Only" }] });
    return await D.invoke("plugin:tray|set_menu", { rid: window.rid, menu: other });
  )JS");
  // The tray now answers with the other menu at the same object path, with nothing left of the
  // first.
  EXPECT_EQ(layout()["children"], Json::parse(R"([{ "label": "Only" }])"));
  page("return await window.__DESKTOP__.invoke('plugin:tray|set_menu', { rid: window.rid, menu: null });");
  // The item still has a Menu property, but it holds a path that stands for no menu.
  EXPECT_EQ(item_properties(item)["Menu"], "/NO_DBUSMENU");
  // The panel reads the menu by itself as well, so its log tells whether a real host was
  // satisfied, beyond the calls made here.
  EXPECT_EQ(panel->log().find("Getting layout failed"), std::string::npos) << panel->log();

  // The tray is removed while the panel is still running, so the item leaves a live watcher.
  page("return await window.__DESKTOP__.invoke('plugin:tray|remove_by_id', { id: 't' });");
  panel.reset();
  EXPECT_TRUE(h().wait_until([&] { return !has_owner("org.kde.StatusNotifierWatcher"); }, std::chrono::seconds(5)));
}

TEST_F(TrayPage, AReplacedPageTakesItsTrayOffTheBus) {
  StandInService watcher(session_.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml);
  auto window = h().open_main(page_url());
  ASSERT_TRUE(window) << window.error();
  auto made = h().eval(*window, "return await window.__DESKTOP__.invoke('plugin:tray|new', { title: 'T' });");
  ASSERT_TRUE(made) << made.error();
  const std::string item = registered_item(watcher);
  // The item must be on the bus now, or its absence after the reload would mean nothing.
  ASSERT_TRUE(has_owner(item));
  // Counted before the reload, so the wait below ends with the new page and not with the load that
  // has already finished.
  const std::size_t loads = h().finished_loads("main");
  // The returned value gives the script a result of its own, since the reload has none to offer.
  ASSERT_TRUE(h().eval(*window, "location.reload(); return 1;"));
  ASSERT_TRUE(h().wait_until([&] { return h().finished_loads("main") > loads; }));
  EXPECT_TRUE(h().wait_until([&] { return !has_owner(item); }, std::chrono::seconds(5)));
  // The new page tries the id that the old page was given. It must be unknown by now, so a tray
  // cannot be reached through an id kept across a reload.
  auto stale = h().eval(*window, "return await window.__DESKTOP__.invoke('plugin:tray|set_title', { rid: " +
                                     made->dump() + ", title: 'x' }).then(() => 'ok', e => e);");
  ASSERT_TRUE(stale) << stale.error();
  EXPECT_EQ(*stale, "resource id " + made->dump() + " not found");
}

}  // namespace
}  // namespace vaxo
