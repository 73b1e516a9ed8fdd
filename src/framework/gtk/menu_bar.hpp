#pragma once
// Internal: shows the menu model as a GTK menu bar of one window.

#include <gtk/gtk.h>

#include <memory>

#include "framework/menu.hpp"

namespace vaxo {

class AppImpl;
class WebWindow;

// Main thread. The bar's accelerators are added to `accel`; activations go to
// AppImpl::menu_activated with `window`.
GtkWidget* build_menu_bar(AppImpl& app, GtkAccelGroup* accel, const std::weak_ptr<WebWindow>& window, const Menu& menu);

// Main thread, once per window: keys go to the focused widget (the web view)
// first, and reach the menu bar's accelerators only when the page leaves them
// unhandled, whichever menu bar the window shows.
void route_keys_to_page_first(GtkWindow* native);

}  // namespace vaxo
