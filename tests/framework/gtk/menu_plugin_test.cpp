// Menus through the real page bridge and real GTK menus: built from the page,
// popped up, shown as the menu bar, activated the way a click does, and taken
// back when the page that made them goes.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include "fixtures/webview_app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/ipc/outbox.hpp"
#include "framework/plugins/page_menu.hpp"

namespace vaxo {
namespace {

// The listener runs while the document loads and keeps its payloads in `window.events`, which
// belongs to that document alone: navigating starts again with an empty array. Payloads are stored
// in order of arrival, so a test can match them by index against its own order of activations.
constexpr const char* kMenuEventsPage = R"(<!doctype html><html><head><meta charset=utf-8></head><body>page
<script>
window.events = [];
window.__DESKTOP__.event.listen("menu-item-activated", (e) => window.events.push(e.payload));
</script></body></html>)";

// A null or non-container widget yields an empty vector, so callers can pass the result of
// `gtk_menu_item_get_submenu` unchecked. The list from GTK is the caller's to free, but the
// widgets in it are only borrowed: the returned pointers are good only as long as the container
// keeps its children.
std::vector<GtkWidget*> children(GtkWidget* container) {
  std::vector<GtkWidget*> out;
  if (!container || !GTK_IS_CONTAINER(container)) return out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* l = list; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// The label comes back as it was set, mnemonic underscore included, so a search must ask for
// "_Open" and not "Open". An item whose child is not a plain label gives an empty string.
std::string label_of(GtkWidget* item) {
  if (!GTK_IS_MENU_ITEM(item)) return "";
  if (const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(item))) return text;
  return "";
}

// Only the direct items are listed, in order; a submenu shows up as its own title. Separators
// become "---" so that they can be told from items that have no readable label.
std::vector<std::string> labels(GtkWidget* shell) {
  std::vector<std::string> out;
  for (GtkWidget* item : children(shell))
    out.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "---" : label_of(item));
  return out;
}

// The first item labelled `label` in `shell` or its submenus.
GtkWidget* find_item(GtkWidget* shell, const std::string& label) {
  // Depth first in menu order: an item is compared before its submenu is entered, and a whole
  // submenu is searched before the next sibling. With repeated labels the earliest place wins. A
  // leaf has a null submenu, for which `children` returns nothing, and that ends the recursion.
  for (GtkWidget* item : children(shell)) {
    if (label_of(item) == label) return item;
    if (GTK_IS_MENU_ITEM(item))
      if (GtkWidget* found = find_item(gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)), label)) return found;
  }
  return nullptr;
}

// Each test gets one page, opened in `SetUp`, and every `eval` of the test runs in it. Menus made
// in one call therefore stay reachable by their ids in the next, until the test navigates or
// closes them.
struct MenuTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  // Empty until `SetUp` has opened the window; `eval` and `bar` dereference it without a check.
  // The fatal assertion in `SetUp` keeps a test body from running without it.
  std::optional<WindowHandle> window;

  void SetUp() override {
    h.reset();
    h.set_asset("/page.html", kMenuEventsPage);
    auto w = h.open_main("app://localhost/page.html");
    ASSERT_TRUE(w) << w.error();
    window = *w;
  }
  void TearDown() override { h.reset(); }

  // The three helpers are declared anew for each call, so a body that needs a value later must put
  // it on `window` or return it. `settle` turns a rejection into `{ err }`, which lets one body
  // collect several refusals; a rejection outside `settle` fails the whole evaluation. Then a
  // non-fatal failure is recorded and null is returned, so the test goes on.
  Json eval(const std::string& body) {
    auto result = h.eval(*window, "const D = window.__DESKTOP__;\n"
                                  "const M = (c, a) => D.invoke('plugin:menu|' + c, a);\n"
                                  "const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));\n" + body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : Json();
  }
  // Ask for the bar again after each change instead of keeping the pointer: setting another menu
  // is expected to finalize the widgets of the old one.
  GtkWidget* bar() { return native_of(*window)->menu_bar(); }
  // Activations reach the page asynchronously, so the array is polled until it holds at least
  // `count` entries. After ten seconds the last state seen is returned even if it is too short,
  // and it may also be longer than asked; callers must check the size before indexing.
  Json events_after(std::size_t count) {
    Json events;
    h.wait_until([&] {
      events = eval("return window.events;");
      return events.size() >= count;
    }, std::chrono::seconds(10));
    return events;
  }
};

// Menus stay within their caps, and nothing about them grows faster than the
// menus themselves: a chain of submenus that each hold the one below twice
// (2^31 items if it were laid out) is built, searched and refused in a moment.
TEST_F(MenuTest, MenusAreCappedAndSharedSubmenusCostNoMoreThanTheirNodes) {
  // The doubling chain is sized to meet the item cap and not the depth cap. L0 to L30 are 31
  // submenus, and the menu around them makes 32 levels, just what the depth limit allows. One more
  // round of the loop would be refused for its depth, and the item cap would no longer be what is
  // tested.
  Json out = eval(R"JS(
    const items = n => Array.from({ length: n }, (_, i) => ({ text: "Item " + i }));
    const huge = await settle(M("new", { items: items(1001) }));
    const nestedHuge = await settle(M("new", { items: [{ text: "Sub", items: items(1001) }] }));
    const big = await M("new", { kind: "submenu", text: "Big", items: items(1000) });
    const pastCap = await settle(M("append", { rid: big, items: [{ text: "one more" }] }));

    let below = await M("new", { kind: "submenu", text: "L0", items: [{ text: "leaf" }] });
    for (let i = 1; i <= 30; ++i) below = await M("new", { kind: "submenu", text: "L" + i, items: [below, below] });
    const chain = await M("new", { items: [below] });
    const missing = await M("get", { rid: chain, id: "nothing" });
    const chainAsMenu = await settle(M("set_as_app_menu", { rid: chain }));
    const chainPopup = await settle(M("popup", { rid: chain }));

    // Ten places of the 1000-item submenu are more than a shown menu may hold.
    const tenPlaces = await settle(M("set_as_app_menu", { rid: await M("new", { items: Array(10).fill(big) }) }));
    // A shown bar takes a second place of it, but not a submenu that shows
    // 2^13 leaves through only 14 nodes, and the refused append takes nothing in.
    const bar = await M("new", { items: [big] });
    await M("set_as_app_menu", { rid: bar });
    await M("append", { rid: bar, items: [big] });
    let wide = await M("new", { kind: "submenu", text: "W0", items: [{ text: "leaf" }] });
    for (let i = 1; i <= 13; ++i) wide = await M("new", { kind: "submenu", text: "W" + i, items: [wide, wide] });
    const pastShown = await settle(M("append", { rid: bar, items: [wide] }));
    return { huge, nestedHuge, pastCap, bigCount: (await M("items", { rid: big })).length, missing, chainAsMenu,
             chainPopup, tenPlaces, pastShown, barCount: (await M("items", { rid: bar })).length };
  )JS");
  const Json per_menu = {{"err", "a menu holds at most 1000 items"}};
  // Submenu titles count as shown items too. Ten places of the big submenu are 10 x (1 + 1000) =
  // 10010, past the cap, while their leaves alone would be exactly 10000 and pass. The shared
  // submenu is counted once for each place it appears in, not once for each node.
  const Json shown = {{"err", "a menu with its submenus shows at most 10000 items"}};
  EXPECT_EQ(out["huge"], per_menu);
  EXPECT_EQ(out["nestedHuge"], per_menu);
  EXPECT_EQ(out["pastCap"], per_menu);
  EXPECT_EQ(out["bigCount"], 1000);
  // The id is nowhere in the chain, so the search has to cover all of it before it answers null.
  // Walking each place instead of each node would take billions of steps here.
  EXPECT_EQ(out["missing"], nullptr);
  EXPECT_EQ(out["chainAsMenu"], shown);
  EXPECT_EQ(out["chainPopup"], shown);
  EXPECT_EQ(out["tenPlaces"], shown);
  EXPECT_EQ(out["pastShown"], shown);
  EXPECT_EQ(out["barCount"], 2);  // the refused append took nothing in

  // The menu bar shows the two places of the submenu, each with its thousand items.
  ASSERT_TRUE(bar());
  // A GTK widget has a single parent, so one shared node needs separate widgets for each place it
  // is shown. Looking into the second place proves that it got its own thousand items and did not
  // lose them to the first.
  const auto tops = children(bar());
  ASSERT_EQ(tops.size(), 2u);
  EXPECT_EQ(children(gtk_menu_item_get_submenu(GTK_MENU_ITEM(tops[1]))).size(), 1000u);
}

// How many menus deep the bar's first items go, following each first submenu.
int bar_levels(GtkWidget* shell) {
  // The bar counts as level 1, and each submenu reached through a first item adds one, even an
  // empty one. A bar with a single plain item gives 1. This is the full depth only for menus like
  // those of `nested`, with one item on each level.
  int levels = 0;
  while (shell) {
    ++levels;
    const auto items = children(shell);
    shell = items.empty() || !GTK_IS_MENU_ITEM(items[0]) ? nullptr : gtk_menu_item_get_submenu(GTK_MENU_ITEM(items[0]));
  }
  return levels;
}

// Menus are at most 32 levels deep in every menu they sit in: a description,
// a chain grown from the bottom and a submenu shared with a deep menu are held
// to it, and letting go of the deep place frees the submenu again. A menu at
// the limit shows as the menu bar and is replaced like any other.
TEST_F(MenuTest, MenusNestAtMost32LevelsWhereverTheySit) {
  // `nested(n)` wraps the leaf in n - 1 submenus, L(n) innermost and L2 outermost, so the items of
  // Lk sit on level k. For n = 32 the leaf is on level 32. Wrapping L2 in a menu and one more
  // submenu moves its items from level 2 to level 3 and the leaf to level 33, which is refused.
  // Wrapping L31 the same way gives only four levels, so the limit goes by the place and not by
  // where a submenu was first made.
  Json out = eval(R"JS(
    // A menu `levels` deep: submenus "L2" ... down to the leaf's holder.
    const nested = levels => {
      let item = { id: "leaf", text: "leaf" };
      for (let i = levels; i > 1; --i) item = { id: "L" + i, text: "L" + i, items: [item] };
      return { items: [item] };
    };
    const sub = () => ({ text: "sub", items: [{ text: "x" }] });
    const r = {};
    r.over = await settle(M("new", nested(33)));
    const deep = await M("new", nested(32));
    const bottom = (await M("get", { rid: deep, id: "L32" })).rid;  // its items are on level 32
    const above = (await M("get", { rid: deep, id: "L31" })).rid;
    r.leafAtBottom = await settle(M("append", { rid: bottom, items: [{ text: "another leaf" }] }));
    r.subAtBottom = await settle(M("append", { rid: bottom, items: [sub()] }));
    const top = (await M("get", { rid: deep, id: "L2" })).rid;
    r.wrapped = await settle(M("new", { items: [{ text: "wrap", items: [top] }] }));
    r.wrappedAbove = await settle(M("new", { items: [{ text: "wrap", items: [above] }] }));

    // A submenu in a shallow menu and, one level above the bottom, in the deep one.
    const shared = await M("new", { kind: "submenu", text: "shared", items: [{ text: "x" }] });
    const shallow = await M("new", { items: [shared] });
    r.sharedIn = await settle(M("append", { rid: above, items: [shared] }));
    r.sharedDeeper = await settle(M("append", { rid: shared, items: [sub()] }));
    await M("remove", { rid: above, item: shared });
    r.afterRemove = await settle(M("append", { rid: shared, items: [sub()] }));
    await M("remove_at", { rid: shared, position: 1 });
    await M("append", { rid: above, items: [shared] });
    // The deep menu's ids closed: its levels go with it.
    for (const rid of [deep, top]) await D.invoke("plugin:resources|close", { rid });
    r.afterClose = await settle(M("append", { rid: shared, items: [sub()] }));
    r.sharedItems = (await M("items", { rid: shared })).length;

    window.deep = await M("new", nested(32));
    await M("set_as_app_menu", { rid: window.deep });
    return r;
  )JS");
  const Json too_deep = {{"err", "a menu with its submenus is at most 32 levels deep"}};
  // `append` resolves with null, so success is matched exactly. Calls to `new` resolve with an id
  // that is not known beforehand; for those only the presence of "ok" is checked.
  const Json ok = {{"ok", nullptr}};
  EXPECT_EQ(out["over"], too_deep);
  EXPECT_EQ(out["leafAtBottom"], ok);
  EXPECT_EQ(out["subAtBottom"], too_deep);
  EXPECT_EQ(out["wrapped"], too_deep);
  EXPECT_TRUE(out["wrappedAbove"].contains("ok"));  // shallow where it is wrapped
  EXPECT_EQ(out["sharedIn"], ok);
  // Put into L31, the items of `shared` are on level 32, so a submenu added there would have its
  // items on level 33. In `shallow` they would only be on level 3: the deepest place decides, for
  // every place at once.
  EXPECT_EQ(out["sharedDeeper"], too_deep);
  EXPECT_EQ(out["afterRemove"], ok);
  // The page still holds the ids of L31 and L32 at this point, and `shared` is still inside L31.
  // What has gone is the menu and the levels above them, so the depth must be worked out from the
  // parents that are still alive.
  EXPECT_EQ(out["afterClose"], ok);
  // "x" and the submenu added after the close. The one added after the removal was taken out again
  // by `remove_at`, as otherwise `shared` would have been too deep to go back into L31.
  EXPECT_EQ(out["sharedItems"], 2);

  // The bar itself and 31 submenus below it; replacing it takes them all down.
  EXPECT_EQ(bar_levels(bar()), 32);
  eval("await M('set_as_app_menu', { rid: await M('new', { items: [{ text: 'Other' }] }) });");
  EXPECT_EQ(labels(bar()), (std::vector<std::string>{"Other"}));
}

// Counts `widget` and every widget below it (submenus too) as live until each
// is finalized.
void count_until_finalized(GtkWidget* widget, int* live) {
  // A submenu is not a container child of its item, so it has to be followed separately. The weak
  // reference does not keep the widget alive, but its callback writes through `live`, which must
  // outlast every widget counted. Counting a widget twice would add two and later subtract two, so
  // the totals still end at zero.
  if (!widget) return;
  ++*live;
  g_object_weak_ref(G_OBJECT(widget), [](gpointer count, GObject*) { --*static_cast<int*>(count); }, live);
  if (GTK_IS_MENU_ITEM(widget)) count_until_finalized(gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)), live);
  for (GtkWidget* child : children(widget)) count_until_finalized(child, live);
}

// A menu the page replaced and closed gives back its nodes and its widgets:
// rounds of a 1000-item menu put up as the menu bar and popped up, with the
// one before it closed, leave nothing of the earlier rounds alive, whether or
// not the page ever named their items. A popup closes the one open before it.
TEST_F(MenuTest, AReplacedAndClosedMenuGivesItsNodesAndWidgetsBack) {
  // Resource ids belong to one document of one window, so the lookups below need the number of the
  // document now loaded. It stays right for the whole test because nothing here navigates.
  const PageRef page{"main", native_of(*window)->outbox()->current().number};
  GtkWidget* view = GTK_WIDGET(native_of(*window)->web_view());
  static int live_widgets;  // outlives the test: GTK may finalize late
  // A static keeps its value from one run to the next within a process, so a repeated test must
  // start from zero.
  live_widgets = 0;
  int popups = 0;
  // Weak pointers, because strong ones would themselves keep the nodes alive and the test could
  // never see them go.
  std::vector<std::weak_ptr<MenuNode>> nodes;
  for (int round = 0; round < 5; ++round) {
    // The old menu is closed only after the new one has replaced it in the bar and as the popup,
    // so the first round closes nothing. In that round `window.named` receives the "Big" submenu
    // at index 0 and its thousand items at 1 to 1000. Index 1 is closed at once; the others stay
    // held until the end of the test.
    const Json rid = eval(R"JS(
      const items = Array.from({ length: 1000 }, (_, i) => ({ text: "Item " + i, accelerator: "<Control>F" + (1 + i % 12) }));
      const menu = await M("new", { items: [{ text: "Big", items }] });
      await M("set_as_app_menu", { rid: menu });
      await M("popup", { rid: menu, x: 10, y: 10 });
      if (window.last) await D.invoke("plugin:resources|close", { rid: window.last });
      window.last = menu;
      // The page meets some items of one round by their ids, and closes them.
      if (!window.named) {
        window.named = await M("items", { rid: menu });
        window.named.push(...await M("items", { rid: window.named[0].rid }));
        await D.invoke("plugin:resources|close", { rid: window.named[1].rid });
      }
      return menu;
    )JS");
    ASSERT_TRUE(rid.is_number()) << rid;
    // This strong pointer lasts only until the end of the round. Moving it out of the loop would
    // keep the last menu alive and break the final count.
    auto menu = h.app().resources().get<MenuNode>(page, rid.get<ResourceId>(), MenuNode::kMenuKind);
    ASSERT_TRUE(menu) << menu.error();
    nodes.push_back(*menu);
    // Each round records the menu, its one submenu and the thousand items, 1002 nodes in all,
    // which is the figure the later size check multiplies by five.
    for (const auto& sub : (*menu)->items()) {
      nodes.push_back(sub);
      for (const auto& item : sub->items()) nodes.push_back(item);
    }
    count_until_finalized(bar(), &live_widgets);
    // This list belongs to GTK and must not be freed, unlike the one in `children`.
    GList* attached = gtk_menu_get_for_attach_widget(view);
    for (GList* l = attached; l; l = l->next) {
      // The popup of the round before may still be attached when this loop runs. The mark on the
      // widget makes each popup count once, so five rounds give exactly five.
      if (g_object_get_data(G_OBJECT(l->data), "counted")) continue;
      g_object_set_data(G_OBJECT(l->data), "counted", GINT_TO_POINTER(1));
      count_until_finalized(GTK_WIDGET(l->data), &live_widgets);
      ++popups;
    }
  }
  EXPECT_EQ(popups, 5);
  // Each popup closed the one before it: only the last one is left.
  EXPECT_TRUE(h.wait_until([&] { return g_list_length(gtk_menu_get_for_attach_widget(view)) == 1; }));
  // That one closes as a click elsewhere closes it.
  for (GList* l = gtk_menu_get_for_attach_widget(view); l; l = l->next)
    gtk_menu_shell_deactivate(GTK_MENU_SHELL(l->data));
  ASSERT_EQ(nodes.size(), 5u * 1002);
  // The last one replaced and closed too; the ids the page holds closed.
  eval(R"JS(
    await M("set_as_app_menu", { rid: await M("new", { items: [{ text: "Small" }] }) });
    await D.invoke("plugin:resources|close", { rid: window.last });
    for (const item of [window.named[0], ...window.named.slice(2)]) await D.invoke("plugin:resources|close", { rid: item.rid });
  )JS");
  const auto live_nodes = [&] { return std::count_if(nodes.begin(), nodes.end(), [](auto& n) { return !n.expired(); }); };
  // The result of the wait is ignored on purpose: after a timeout the checks that follow report
  // how many nodes and widgets were left.
  h.wait_until([&] { return live_widgets == 0 && live_nodes() == 0; }, std::chrono::seconds(10));
  EXPECT_EQ(live_nodes(), 0);
  EXPECT_EQ(live_widgets, 0);
  EXPECT_EQ(labels(bar()), (std::vector<std::string>{"Small"}));
}

// The text of "deep" is changed between building the menu and opening it, so the popup must be
// made from the current state of the nodes: the widget is found as "Deeper" while its event still
// carries the id "deep".
TEST_F(MenuTest, APopupMenuBuiltByThePageSendsItsActivationsToThePage) {
  Json built = eval(R"JS(
    const icon = await D.invoke("plugin:image|new", { rgbaBase64: btoa("\xff\x00\x00\xff"), width: 1, height: 1 });
    const menu = await M("new", { items: [
      { id: "open", text: "_Open", accelerator: "<Control>o" },
      { kind: "separator" },
      { kind: "check", id: "wrap", text: "Wrap", checked: false },
      { kind: "icon", id: "pic", text: "Picture", icon },
      { id: "more", text: "More", items: [{ id: "deep", text: "Deep" }, { id: "unnamed", text: "Unnamed" }] },
    ] });
    const deep = await M("get", { rid: menu, id: "deep" });
    await M("set_text", { rid: deep.rid, text: "Deeper" });
    const items = await M("items", { rid: menu });
    await M("popup", { rid: menu, x: 20, y: 30 });
    return { menu, deep, items, deepText: await M("text", { rid: deep.rid }),
             missing: await M("get", { rid: menu, id: "nothing" }) };
  )JS");
  ASSERT_EQ(built["items"].size(), 5u);
  std::vector<std::string> kinds;
  for (auto& item : built["items"]) kinds.push_back(item["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"normal", "separator", "check", "icon", "submenu"}));
  EXPECT_EQ(built["items"][1]["id"], nullptr);
  EXPECT_EQ(built["deep"]["kind"], "normal");
  EXPECT_EQ(built["deepText"], "Deeper");
  EXPECT_EQ(built["missing"], nullptr);

  // The popup is a real GTK menu on the web view, open now.
  GtkWidget* view = GTK_WIDGET(native_of(*window)->web_view());
  GtkWidget* popup = nullptr;
  // Being attached is not enough, since a menu can be attached before it is on screen; only a
  // mapped one is taken.
  ASSERT_TRUE(h.wait_until([&] {
    GList* menus = gtk_menu_get_for_attach_widget(view);
    for (GList* l = menus; l; l = l->next)
      if (gtk_widget_get_mapped(GTK_WIDGET(l->data))) popup = GTK_WIDGET(l->data);
    return popup != nullptr;
  }, std::chrono::seconds(10)));
  // The icon item reads as an empty string because its child is not a plain label, so "Picture"
  // cannot be found with `find_item`.
  EXPECT_EQ(labels(popup), (std::vector<std::string>{"_Open", "---", "Wrap", "", "More"}));
  GtkWidget* open = find_item(popup, "_Open");
  GtkWidget* wrap = find_item(popup, "Wrap");
  GtkWidget* deep = find_item(popup, "Deeper");
  GtkWidget* unnamed = find_item(popup, "Unnamed");  // the page never asked for its rid
  ASSERT_TRUE(open && wrap && deep && unnamed);
  guint key = 0;
  GdkModifierType mods{};
  gtk_accel_label_get_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(open))), &key, &mods);
  EXPECT_EQ(key, GDK_KEY_o);
  EXPECT_EQ(mods, GDK_CONTROL_MASK);

  // The order of these activations fixes the order of the events: deep, wrap, unnamed, open.
  gtk_menu_item_activate(GTK_MENU_ITEM(deep));
  gtk_menu_item_activate(GTK_MENU_ITEM(wrap));
  gtk_menu_item_activate(GTK_MENU_ITEM(unnamed));
  // As a click does: the item, then the menu closes.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(popup), open, TRUE);
  Json events = events_after(4);
  ASSERT_EQ(events.size(), 4u) << events;
  // Copied before the erase. With index 2 taken out, the event of "open" moves from index 3 to 2,
  // which is where it is compared below.
  const Json fresh = events[2];
  events.erase(2);
  // It gets one with its event, which names it from then on.
  EXPECT_EQ(fresh["id"], "unnamed");
  EXPECT_EQ(eval("return await M('text', { rid: " + dump_json(fresh["rid"]) + " });"), "Unnamed");
  EXPECT_EQ(events[0], (Json{{"rid", built["deep"]["rid"]}, {"id", "deep"}}));
  // The event carries the state after the toggle: the item was built unchecked, so the first
  // activation reports true. The `is_checked` call further down confirms that the node itself
  // changed, not just the widget.
  EXPECT_EQ(events[1], (Json{{"rid", built["items"][2]["rid"]}, {"id", "wrap"}, {"checked", true}}));
  EXPECT_EQ(events[2], (Json{{"rid", built["items"][0]["rid"]}, {"id", "open"}}));
  EXPECT_EQ(eval("return await M('is_checked', { rid: " + dump_json(built["items"][2]["rid"]) + " });"), true);
  EXPECT_TRUE(h.wait_until([&] { return gtk_menu_get_for_attach_widget(view) == nullptr; }));
}

TEST_F(MenuTest, MenuBarsAreReplacedAndComeBackWhenTheirPageGoes) {
  const std::vector<std::string> application = {"_File", "_Edit", "_Window", "_Help"};
  ASSERT_EQ(labels(bar()), application);
  std::vector<std::string> program_events;
  // Activations of the program's own items come to this handler, and those of items the page made
  // go to the page. The test watches both sides to show that neither hears the other's.
  h.set_menu_event([&](App&, const std::string& id) { program_events.push_back(id); });

  Json made = eval(R"JS(
    const own = await M("new", { items: [{ text: "_Tools", items: [{ id: "run", text: "Run", accelerator: "F5" }] }] });
    await M("set_as_window_menu", { rid: own });
    return { own, tools: (await M("items", { rid: own }))[0].rid, run: (await M("get", { rid: own, id: "run" })).rid };
  )JS");
  ASSERT_EQ(labels(bar()), (std::vector<std::string>{"_Tools"}));
  // A change shows at once; the accelerator sits in the window's group.
  eval("await M('append', { rid: " + dump_json(made["tools"]) + ", items: [{ id: 'stop', text: 'Stop' }] });");
  GtkWidget* run = find_item(bar(), "Run");
  ASSERT_TRUE(run);
  ASSERT_TRUE(find_item(bar(), "Stop"));
  EXPECT_TRUE(gtk_widget_is_sensitive(run));
  // The item is searched for again after the change, because the bar may have been built anew and
  // `run` may no longer be the widget on show.
  eval("await M('set_enabled', { rid: " + dump_json(made["run"]) + ", enabled: false });");
  EXPECT_FALSE(gtk_widget_is_sensitive(find_item(bar(), "Run")));
  eval("await M('set_enabled', { rid: " + dump_json(made["run"]) + ", enabled: true });");
  // The item has to be enabled again first, as GTK does not fire the accelerator of an insensitive
  // widget. Going through the window's accelerator groups shows that F5 works without the menu
  // being open.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(native_of(*window)->native_window()), GDK_KEY_F5, GdkModifierType{}));
  Json events = events_after(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], "run");

  // The application's own menu, from the page: its items keep their behaviour.
  eval(R"JS(
    const standard = await M("create_default");
    await M("set_as_app_menu", { rid: standard });
    const help = await M("get", { rid: standard, id: "__desktop.help" });
    await M("append", { rid: help.rid, items: [{ id: "page-help", text: "Page Help" }] });
  )JS");
  // The window's own menu still wins over the application menu.
  ASSERT_EQ(labels(bar()), (std::vector<std::string>{"_Tools"}));
  eval("await M('set_as_window_menu', { rid: (await M('create_default')) });");
  ASSERT_EQ(labels(bar()), application);
  GtkWidget* program_item = find_item(bar(), "Harness Item");
  ASSERT_TRUE(program_item);
  gtk_menu_item_activate(GTK_MENU_ITEM(program_item));
  EXPECT_EQ(program_events, (std::vector<std::string>{WebviewHarness::kHelpItemId}));
  // Still the one event from F5: the activation of the program's item added nothing.
  EXPECT_EQ(eval("return window.events.length;"), 1);  // the page heard nothing of it

  // The macOS-only pair changes nothing.
  EXPECT_EQ(eval(R"JS(
    const other = await M("new", { items: [{ text: "Other" }] });
    return [await M("set_as_windows_menu_for_nsapp", { rid: other }), await M("set_as_help_menu_for_nsapp", { rid: other })];
  )JS"), (Json{nullptr, nullptr}));
  EXPECT_EQ(labels(bar()), application);

  // A new document: the page's bars go, the application's menu is back.
  eval("await M('set_as_window_menu', { rid: " + dump_json(made["own"]) + " });");
  ASSERT_EQ(labels(bar()), (std::vector<std::string>{"_Tools"}));
  // Read before navigating, so that the wait below cannot be satisfied by a load that had already
  // finished.
  const std::size_t loads = h.finished_loads("main");
  ASSERT_TRUE(window->navigate("app://localhost/page.html?next"));
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("main") > loads; }));
  EXPECT_EQ(labels(bar()), application);
  // "Page Help" was added to the application menu the page had set, which the window menu hid
  // until now. Its absence shows that this one was dropped along with the window's.
  EXPECT_EQ(find_item(bar(), "Page Help"), nullptr);
}

// `sub` sits both in `menu` and in `outer`, which sets up the indirect cycle: `outer` already
// holds `sub`, so it cannot go inside it. The leaf is in `menu` only by way of `sub`, and removing
// it from `menu` is refused, since only direct items count.
TEST_F(MenuTest, WrongIdsKindsAndShapesAreRefused) {
  Json out = eval(R"JS(
    const image = await D.invoke("plugin:image|new", { rgbaBase64: "AAAAAA==", width: 1, height: 1 });
    const sub = await M("new", { kind: "submenu", text: "Sub", items: [{ id: "leaf", text: "Leaf" }] });
    const menu = await M("new", { items: [sub] });
    const outer = await M("new", { kind: "submenu", text: "Outer", items: [sub] });
    const leaf = (await M("get", { rid: menu, id: "leaf" })).rid;
    const sep = await M("new", { kind: "separator" });
    const tries = {
      imageAsMenu: ["items", { rid: image }],
      menuAsImage: ["plugin:image|size", { rid: menu }],
      leafHasNoItems: ["append", { rid: leaf, items: [] }],
      cycle: ["append", { rid: sub, items: [outer] }],
      topInMenu: ["append", { rid: sub, items: [menu] }],
      selfCycle: ["append", { rid: sub, items: [sub] }],
      menuInMenu: ["append", { rid: menu, items: [{ kind: "menu" }] }],
      unknownKind: ["new", { kind: "radio" }],
      checkedOnNormal: ["new", { items: [{ text: "x", checked: true }] }],
      badAccelerator: ["set_accelerator", { rid: leaf, accelerator: "<Control>" }],
      separatorText: ["set_text", { rid: sep, text: "x" }],
      notChecked: ["is_checked", { rid: leaf }],
      notInMenu: ["remove", { rid: menu, item: leaf }],
      noWindow: ["set_as_window_menu", { rid: menu, label: "nowhere" }],
      popupNoWindow: ["popup", { rid: menu, label: "nowhere" }],
      unknownRid: ["text", { rid: 999999 }],
      iconNotImage: ["new", { items: [{ kind: "icon", text: "i", icon: menu }] }],
    };
    const out = {};
    for (const [name, [command, args]] of Object.entries(tries))
      out[name] = await settle(command.startsWith("plugin:") ? D.invoke(command, args) : M(command, args));
    out.removeAtEnd = await M("remove_at", { rid: menu, position: 5 });
    out.removedSub = await M("remove_at", { rid: menu, position: 0 });
    out.afterRemove = await M("items", { rid: menu });
    return { out, image, menu, leaf, sub, sep };
  )JS");
  const Json& o = out["out"];
  // Ids are handed out at run time, so the expected texts are put together from those the page
  // returned.
  const auto id = [&](const char* key) { return std::to_string(out[key].get<int>()); };
  const std::vector<std::pair<const char*, std::string>> expected = {
      {"imageAsMenu", "resource id " + id("image") + " is an image, not a menu"},
      {"menuAsImage", "resource id " + id("menu") + " is a menu, not an image"},
      {"leafHasNoItems", "resource id " + id("leaf") + " is a normal menu node, which has no items"},
      {"cycle", "a menu cannot contain itself"},
      {"topInMenu", "a menu cannot be an item of another menu; make it a submenu"},
      {"selfCycle", "a menu cannot contain itself"},
      {"menuInMenu", "Invalid argument \"items\" for command append: a menu cannot be an item"},
      {"unknownKind", "Invalid argument \"kind\" for command new: unknown kind \"radio\""},
      {"checkedOnNormal", "Invalid argument \"items\" for command new: a normal item has no \"checked\""},
      {"badAccelerator", "Invalid argument \"accelerator\" for command set_accelerator"},
      {"separatorText", "resource id " + id("sep") + " is a separator menu node, which has no text"},
      {"notChecked", "resource id " + id("leaf") + " is a normal menu node, which has no checked state"},
      {"notInMenu", "resource id " + id("leaf") + " is not an item of menu " + id("menu")},
      {"noWindow", "window not found: nowhere"},
      {"popupNoWindow", "window not found: nowhere"},
      {"unknownRid", "resource id 999999 not found"},
      {"iconNotImage", "resource id " + id("menu") + " is a menu, not an image"},
  };
  for (const auto& [name, text] : expected) {
    ASSERT_TRUE(o[name].contains("err")) << name << ": " << o[name];
    // Only the beginning is compared, since some messages go on with details after the part that
    // matters here.
    EXPECT_TRUE(o[name]["err"].get<std::string>().starts_with(text)) << name << ": " << o[name]["err"];
  }
  // Position 5 is past the single item of the menu; that resolves with null instead of being
  // refused. Removing position 0 returns the submenu under the id the page already had for it, and
  // leaves the menu empty.
  EXPECT_EQ(o["removeAtEnd"], nullptr);
  EXPECT_EQ(o["removedSub"]["rid"], out["sub"]);
  EXPECT_EQ(o["afterRemove"], Json::array());
}

}  // namespace
}  // namespace vaxo
