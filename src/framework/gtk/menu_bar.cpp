#include "framework/gtk/menu_bar.hpp"

#include "framework/gtk/app_impl.hpp"

namespace vaxo {

namespace {

struct MenuBarActivation {
  std::weak_ptr<AppImpl> app;
  std::weak_ptr<WebWindow> window;
  MenuItem item;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<MenuBarActivation*>(data);
  auto app = a->app.lock();
  if (!app) return;
  auto window = a->window.lock();
  try {
    app->menu_activated(window.get(), a->item);
  } catch (...) {
    // Handlers report their own failures; nothing may unwind into GTK.
  }
}

void free_menu_bar_activation(gpointer data, GClosure*) { delete static_cast<MenuBarActivation*>(data); }

// Keys go to the page first, the way GTK web browsers route them: the focused
// widget (the web view) gets the key; WebKit hands a key the page leaves
// unhandled back to the window, and only then do the menu's accelerators see
// it. So Ctrl+W in a terminal or a text field never closes the window.
gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer) {
  GtkWindow* window = GTK_WINDOW(widget);
  if (gtk_window_propagate_key_event(window, event)) return TRUE;
  if (gtk_window_activate_key(window, event)) return TRUE;
  // Never fall through to the default handler: it would hand the key to the
  // web view a second time.
  gtk_bindings_activate_event(G_OBJECT(window), event);
  return TRUE;
}

void add_items(AppImpl& app, const std::weak_ptr<WebWindow>& window, GtkMenuShell* shell,
               const std::vector<MenuItem>& items, GtkAccelGroup* accel) {
  for (const MenuItem& item : items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuItem::Kind::Submenu: {
        widget = gtk_menu_item_new_with_mnemonic(item.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        add_items(app, window, GTK_MENU_SHELL(sub), item.items, accel);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
        break;
      }
      case MenuItem::Kind::Item: {
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        if (item.accelerator) {
          guint key = 0;
          GdkModifierType mods{};
          gtk_accelerator_parse(item.accelerator->c_str(), &key, &mods);
          if (key != 0) gtk_widget_add_accelerator(widget, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
        g_signal_connect_data(widget, "activate", G_CALLBACK(on_activate),
                              new MenuBarActivation{app.weak_from_this(), window, item}, free_menu_bar_activation, GConnectFlags{});
        break;
      }
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(shell, widget);
  }
}

}  // namespace

void route_keys_to_page_first(GtkWindow* native) {
  g_signal_connect(native, "key-press-event", G_CALLBACK(on_key_press), nullptr);
}

GtkWidget* build_menu_bar(AppImpl& app, GtkAccelGroup* accel, const std::weak_ptr<WebWindow>& window, const Menu& menu) {
  GtkWidget* bar = gtk_menu_bar_new();
  add_items(app, window, GTK_MENU_SHELL(bar), menu.items, accel);
  return bar;
}

}  // namespace vaxo
