// A tray menu over dbusmenu, read from another connection on a private bus as
// a tray host reads it: ids that keep naming the same place across changes
// (also for a node shown twice), clicks that reach only enabled leaf items,
// and the protocol's errors for ids that name nothing.

#include "framework/plugins/tray_menu.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "fixtures/private_bus.hpp"
#include "framework/plugins/page_menu.hpp"
#include "platform/glib_ref.hpp"

namespace vaxo {
namespace {

class TrayMenuExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bus_.address().empty()) GTEST_SKIP() << "needs dbus-daemon";
    server_.reset(connect_to_bus(bus_.address()));
    client_.reset(connect_to_bus(bus_.address()));
    ASSERT_TRUE(server_ && client_);
    auto served = TrayMenuExport::serve(server_.get(), [this](const std::shared_ptr<MenuNode>& item) {
      activated_.push_back(item.get());
    });
    ASSERT_TRUE(served) << served.error();
    export_ = std::move(*served);
  }
  void TearDown() override { export_.reset(); }

  std::shared_ptr<MenuNode> node(MenuNode::Kind kind, const std::string& text, bool enabled = true) {
    auto made = std::make_shared<MenuNode>(kind, PageRef{"main", 1});
    made->text = text;
    made->enabled = enabled;
    return made;
  }

  // A call from the host's side; the export answers on this thread's main
  // loop, which runs meanwhile. Null with `error` set on a D-Bus error.
  GVariantPtr call(const char* method, GVariant* parameters, std::string* error = nullptr) {
    const std::string name = g_dbus_connection_get_unique_name(server_.get());
    GDBusConnection* client = client_.get();
    GVariant* sunk = g_variant_ref_sink(parameters);
    auto reply = std::async(std::launch::async, [&]() -> std::pair<GVariant*, std::string> {
      GError* raw = nullptr;
      GVariant* r = g_dbus_connection_call_sync(client, name.c_str(), kTrayMenuPath, "com.canonical.dbusmenu", method,
                                                sunk, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
      GCharPtr remote(raw ? g_dbus_error_get_remote_error(raw) : nullptr);
      std::string text = remote ? remote.get() : "";
      g_clear_error(&raw);
      return {r, text};
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      g_main_context_iteration(nullptr, FALSE);
    }
    auto [value, remote_error] = reply.get();
    g_variant_unref(sunk);
    if (error) *error = remote_error;
    return GVariantPtr(value);
  }

  // The whole layout, as "label" (or "-" for a separator) paths to ids.
  std::map<std::string, int> layout_ids(int parent = 0, int depth = -1) {
    std::map<std::string, int> out;
    GVariantPtr r = call("GetLayout", g_variant_new("(ii@as)", parent, depth, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    GVariant* root = nullptr;
    g_variant_get(r.get(), "(u@(ia{sv}av))", nullptr, &root);
    collect(root, "", out);
    g_variant_unref(root);
    return out;
  }
  static void collect(GVariant* node, const std::string& prefix, std::map<std::string, int>& out) {
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    const gchar* label = nullptr;
    std::string path = prefix;
    if (g_variant_lookup(props, "label", "&s", &label)) path += "/" + std::string(label);
    else if (prefix.empty() && id == 0) path = "";
    else path += "/-";
    // Repeated places get a count so both show.
    std::string key = path;
    for (int n = 2; out.contains(key); ++n) key = path + "#" + std::to_string(n);
    if (id != 0) out[key] = id;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      collect(child, key, out);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(props);
    g_variant_unref(children);
  }
  bool click(int id, std::string* error = nullptr) {
    return call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), error) != nullptr;
  }

  PrivateBus bus_;
  GObjectPtr<GDBusConnection> server_;
  GObjectPtr<GDBusConnection> client_;
  std::unique_ptr<TrayMenuExport> export_;
  std::vector<const MenuNode*> activated_;
};

TEST_F(TrayMenuExportTest, IdsNameOnePlaceEachAndStayAcrossChanges) {
  using K = MenuNode::Kind;
  auto menu = node(K::Menu, "");
  auto open = node(K::Normal, "Open");
  auto shared = node(K::Submenu, "Recent");
  auto file = node(K::Normal, "a.txt");
  ASSERT_TRUE(insert_menu_items(*shared, 0, {file}));
  // The same submenu twice in one menu: each place is an item of its own.
  ASSERT_TRUE(insert_menu_items(*menu, 0, {open, shared, shared}));
  export_->set_menu(menu);

  const auto before = layout_ids();
  ASSERT_EQ(before.size(), 5u);
  ASSERT_TRUE(before.contains("/Recent#2/a.txt")) << testing::PrintToString(before);
  EXPECT_NE(before.at("/Recent/a.txt"), before.at("/Recent#2/a.txt"));

  // An item put in front moves nobody's id; a click on the second place's
  // item reaches that node.
  ASSERT_TRUE(insert_menu_items(*menu, 0, {node(K::Normal, "New")}));
  export_->changed();
  const auto after = layout_ids();
  for (const auto& [place, id] : before) EXPECT_EQ(after.at(place), id) << place;
  EXPECT_TRUE(click(after.at("/Recent#2/a.txt")));
  EXPECT_EQ(activated_, (std::vector<const MenuNode*>{file.get()}));

  // An item removed: its id names nothing any more.
  const int gone = after.at("/Open");
  erase_menu_items(*menu, 1);
  std::string error;
  EXPECT_FALSE(click(gone, &error));
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");
  EXPECT_EQ(activated_.size(), 1u);
}

TEST_F(TrayMenuExportTest, OnlyEnabledLeafItemsActivate) {
  using K = MenuNode::Kind;
  auto menu = node(K::Menu, "");
  auto on = node(K::Check, "On");
  auto off = node(K::Normal, "Off", false);
  auto sub = node(K::Submenu, "Sub");
  ASSERT_TRUE(insert_menu_items(*sub, 0, {node(K::Normal, "Inner")}));
  ASSERT_TRUE(insert_menu_items(*menu, 0, {on, off, node(K::Separator, ""), sub}));
  export_->set_menu(menu);
  const auto ids = layout_ids();
  for (const char* place : {"/Off", "/-", "/Sub"}) EXPECT_TRUE(click(ids.at(place))) << place;
  EXPECT_TRUE(activated_.empty());
  EXPECT_TRUE(click(ids.at("/On")));
  EXPECT_EQ(activated_, (std::vector<const MenuNode*>{on.get()}));

  // Depth 0 gives the item alone; an unknown parent is an error.
  EXPECT_EQ(layout_ids(ids.at("/Sub"), 0).size(), 1u);
  std::string error;
  EXPECT_FALSE(call("GetLayout", g_variant_new("(ii@as)", 999, -1, g_variant_new_strv(nullptr, 0)), &error));
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.InvalidArgs");

  // No menu: an empty root.
  export_->set_menu(nullptr);
  EXPECT_TRUE(layout_ids().empty());
}

}  // namespace
}  // namespace vaxo
