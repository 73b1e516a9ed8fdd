#pragma once
// Internal: the framework's "menu" plugin. Pages build menus as resources
// (page_menu.hpp), pop them up in their window and put them in place of the
// menu bar, of every window or of one. GTK widgets are built from the nodes
// whenever a menu shows, and menu bars are built again when a shown menu
// changes. When the document that owns a shown menu goes, the bar falls back
// to the application's menu.
//
// Activating an item of the page's own sends the event "menu-item-activated"
// to the page that made it, while that document still shows, with
// { rid, id, checked } (`checked` for check items only). Items of the
// application's menu (from `create_default`) keep doing what they do in the
// application's menu.

#include <functional>
#include <memory>
#include <string_view>

#include "framework/host/app.hpp"
#include "framework/resources/resources.hpp"
#include "framework/plugins/tray.hpp"

namespace vaxo {

inline constexpr std::string_view kMenuItemActivatedEvent = "menu-item-activated";

std::shared_ptr<Plugin> make_menu_plugin();

// Shows a page's menu at the pointer, from no window in particular (what a
// click on a tray icon does); its items activate as a popup's do. Anything
// but a menu is ignored. Menus are shown on the main thread, whichever
// thread this is called on.
using MenuAtPointer = std::function<void(const std::shared_ptr<Resource>& menu)>;
MenuAtPointer menu_popup_at_pointer(const std::shared_ptr<Plugin>& menu_plugin);

// What trays do with a page's menu: show it at the pointer, carry out a tray
// host's click on one of its items (the same "menu-item-activated" event, or
// the application item's own action), and hear of every change of a page
// menu.
TrayMenuHost tray_menu_host(const std::shared_ptr<Plugin>& menu_plugin);

}  // namespace vaxo
