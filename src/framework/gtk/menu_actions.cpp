/*
 * Carries out one menu action on a window through GTK and WebKit calls. The native window and the
 * web view are looked up once at the top and may be null, so the cases that act on them check
 * first.
 */
#include "framework/gtk/menu_actions.hpp"

#include <webkit2/webkit2.h>

#include "framework/gtk/web_window.hpp"

namespace vaxo {

void run_menu_action(MenuAction action, WebWindow* window, const FrameworkConfig& config) {
  GtkWindow* gtk_window = window ? window->native_window() : nullptr;
  WebKitWebView* view = window ? window->web_view() : nullptr;
  // Without a web view an editing command does nothing.
  auto edit = [view](const char* command) {
    if (view) webkit_web_view_execute_editing_command(view, command);
  };
  switch (action) {
    case MenuAction::None:
    case MenuAction::Quit:
      break;
    case MenuAction::CloseWindow:
      if (window) window->destroy();
      break;
    case MenuAction::Minimize:
      if (gtk_window) gtk_window_iconify(gtk_window);
      break;
    case MenuAction::Maximize:
      if (gtk_window) {
        // One item works both ways: a maximized window is restored, any other is maximized.
        if (gtk_window_is_maximized(gtk_window))
          gtk_window_unmaximize(gtk_window);
        else
          gtk_window_maximize(gtk_window);
      }
      break;
    case MenuAction::Undo:
      edit(WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case MenuAction::Redo:
      edit(WEBKIT_EDITING_COMMAND_REDO);
      break;
    case MenuAction::Cut:
      edit(WEBKIT_EDITING_COMMAND_CUT);
      break;
    case MenuAction::Copy:
      edit(WEBKIT_EDITING_COMMAND_COPY);
      break;
    case MenuAction::Paste:
      edit(WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case MenuAction::SelectAll:
      edit(WEBKIT_EDITING_COMMAND_SELECT_ALL);
      break;
    case MenuAction::About:
      // Property names and values in pairs; the closing nullptr ends the list and must stay last.
      gtk_show_about_dialog(gtk_window, "program-name", config.product_name.c_str(), "version",
                            config.version.c_str(), nullptr);
      break;
  }
}

}  // namespace vaxo
