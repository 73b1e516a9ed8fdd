// Progress dialogs for real: opened from a worker thread over the main window,
// updated from that thread, cancelled the ways a user can, and closed by
// their owner without counting as a cancel.
#include "framework/host/progress_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "fixtures/webview_app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/main_thread.hpp"

namespace vaxo {
namespace {

// The visible dialog titled `title`, or null.
GtkWidget* progress_dialog_titled(const char* title) {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(l->data)), title) == 0)
      found = GTK_WIDGET(l->data);
  }
  g_list_free(all);
  return found;
}

// The first widget of `type` in the dialog's content area.
GtkWidget* content_child(GtkWidget* dialog, GType type, int skip = 0) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_content_area(GTK_DIALOG(dialog))));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(l->data, type) && skip-- == 0) found = GTK_WIDGET(l->data);
  }
  g_list_free(children);
  return found;
}

struct ProgressDialogTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  void SetUp() override { h.reset(); }
  void TearDown() override { h.reset(); }
};

TEST_F(ProgressDialogTest, ShowsProgressOverTheMainWindowAndCancelRunsOnce) {
  h.set_asset("/blank.html", "<!doctype html><title>blank</title>");
  auto main = h.open_main("app://localhost/blank.html");
  ASSERT_TRUE(main) << main.error();
  GtkWindow* main_window = native_of(*main)->native_window();

  std::atomic<int> cancels{0};
  std::unique_ptr<ProgressDialog> dialog;
  std::thread([&] {
    dialog = open_progress_dialog(h.app(), {"Downloading Update", "Downloading version 0.5.0…"}, [&] { ++cancels; });
    dialog->update(0.4, "0.4 MB of 1.0 MB");
  }).join();
  GtkWidget* shown = nullptr;
  ASSERT_TRUE(h.wait_until([&] { return (shown = progress_dialog_titled("Downloading Update")) != nullptr; }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(shown)), main_window);
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(shown)));
  GtkWidget* bar = content_child(shown, GTK_TYPE_PROGRESS_BAR);
  GtkWidget* detail = content_child(shown, GTK_TYPE_LABEL, 1);
  ASSERT_TRUE(bar && detail);
  ASSERT_TRUE(h.wait_until([&] { return gtk_progress_bar_get_fraction(GTK_PROGRESS_BAR(bar)) == 0.4; }));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(detail)), "0.4 MB of 1.0 MB");
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(cancel);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Cancel");

  // A size no longer known: the bar pulses, redrawing itself again and again
  // while nothing else changes.
  dialog->update(std::nullopt, "0.5 MB");
  ASSERT_TRUE(h.wait_until([&] { return g_strcmp0(gtk_label_get_text(GTK_LABEL(detail)), "0.5 MB") == 0; }));
  int draws = 0;
  const gulong counting = g_signal_connect_swapped(bar, "draw", G_CALLBACK(+[](int* n) {
                                                      ++*n;
                                                      return FALSE;
                                                    }),
                                                  &draws);
  EXPECT_TRUE(h.wait_until([&] { return draws >= 5; }));
  g_signal_handler_disconnect(bar, counting);

  gtk_button_clicked(GTK_BUTTON(cancel));
  EXPECT_TRUE(h.wait_until([&] { return progress_dialog_titled("Downloading Update") == nullptr; }));
  EXPECT_EQ(cancels.load(), 1);
  // Updates after the dialog went, and dropping the handle, are harmless.
  dialog->update(1.0, "done");
  dialog.reset();
  // Work posted after those has run once this marker has.
  std::atomic<bool> marker{false};
  post_to_main_thread([&] { marker = true; });
  ASSERT_TRUE(h.wait_until([&] { return marker.load(); }));
  EXPECT_EQ(cancels.load(), 1);
}

TEST_F(ProgressDialogTest, DroppingTheHandleClosesItWithoutACancel) {
  h.set_asset("/blank.html", "<!doctype html><title>blank</title>");
  auto main = h.open_main("app://localhost/blank.html");
  ASSERT_TRUE(main) << main.error();
  int cancels = 0;
  auto dialog = open_progress_dialog(h.app(), {"Checking for Updates", "Asking…"}, [&] { ++cancels; });
  ASSERT_TRUE(h.wait_until([&] { return progress_dialog_titled("Checking for Updates") != nullptr; }));
  dialog.reset();
  EXPECT_TRUE(h.wait_until([&] { return progress_dialog_titled("Checking for Updates") == nullptr; }));
  EXPECT_EQ(cancels, 0);
}

}  // namespace
}  // namespace vaxo
