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

}  // namespace vaxo
