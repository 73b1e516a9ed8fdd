#pragma once
// Internal: shows the menu model as a GTK menu bar of one window.

#include <gtk/gtk.h>

#include <memory>

#include "framework/menu.hpp"

namespace vaxo {

class AppImpl;
class WebWindow;

// Main thread. Activations go to AppImpl::menu_activated with the window the
// bar belongs to.
GtkWidget* build_menu_bar(AppImpl& app, const std::weak_ptr<WebWindow>& window, const Menu& menu);

}  // namespace vaxo
