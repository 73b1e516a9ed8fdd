#pragma once
// A real page in a real window with the program's dialog and opener plugins
// and its desktop commands, every call admitted from the main window.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>

#include "bridge/files/local_files.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
#include "shell/agent/dispatch.hpp"
#include "shell/plugins.hpp"

namespace vaxo {

inline const bool kDesktopPluginsRegistered = [] {
  for (auto& plugin : desktop_plugins(nullptr)) {
    if (plugin->name() == "dialog" || plugin->name() == "opener") WebviewHarness::add_plugin_at_build(plugin);
  }
  return true;
}();

class DesktopPluginPage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    h().reset();
    if (!h().app().try_state<SelectedLocalFiles>()) h().app().manage(std::make_shared<SelectedLocalFiles>());
    h().set_invoke(invoke_handler);
    h().set_asset("/page.html", "<!doctype html><meta charset=utf-8><title>page</title><body>page</body>");
  }
  void TearDown() override {
    if (!std::getenv("DISPLAY")) return;
    // A failed test leaves no dialog open behind it (its thread would wait on it).
    while (GtkDialog* open = open_dialog()) {
      gtk_dialog_response(open, GTK_RESPONSE_CANCEL);
      h().wait_until([open] { return open_dialog() != open; }, std::chrono::seconds(5));
    }
    h().reset();
  }
  static GtkDialog* open_dialog() {
    GtkDialog* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_DIALOG(l->data);
    }
    g_list_free(all);
    return found;
  }
  static WebviewHarness& h() { return WebviewHarness::get(); }
  static std::string page_url() { return "app://localhost/page.html"; }

  // Runs `body` as an async function in a fresh main window, with `D` the
  // bridge and `settle(p)` giving {ok} or {err}.
  Json run(const std::string& body) {
    auto window = h().open_main(page_url());
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return Json();
    auto result = h().eval(*window, "const D = window.__DESKTOP__;\n"
                                    "const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));\n" + body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : Json();
  }

  TempDir dir;
};

}  // namespace vaxo
