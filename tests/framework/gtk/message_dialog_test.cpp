// Message dialogs for real: a GTK message dialog asked for from a worker
// thread, shown on the main thread over the main window, and answered the
// ways a user can: either button, Escape, or closing it.
#include "framework/host/message_dialog.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>

#include "fixtures/webview_app.hpp"
#include "framework/gtk/web_window.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;

// Picks the message dialog on screen, on which both tests depend: a worker thread blocks in
// show_message_dialog while the test thread turns the harness's wait_until, polls here until the
// dialog appears, inspects it, answers it and then collects the worker's result. Hidden dialogs
// don't count, null means none is showing, and with several visible the last in the list wins, so
// a test waits for one dialog to go before asking for the next.
GtkWidget* find_dialog() {
  GtkWidget* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  }
  // Frees only the list cells; the widgets still belong to GTK, so the returned pointer is
  // borrowed.
  g_list_free(all);
  return found;
}

// The labels of the dialog's buttons for these responses, in order; a
// response without a button is left out.
std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  // This order, not the layout on screen, decides the order of the result: a yes/no dialog gives
  // its YES label first, then NO, and nothing for OK or CANCEL.
  for (int response : {GTK_RESPONSE_YES, GTK_RESPONSE_NO, GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button) labels.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
  return labels;
}

void press_escape(GtkWidget* dialog) {
  GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference on the event's window, so the event must be given one of its
  // own.
  event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(dialog)));
  event->key.keyval = GDK_KEY_Escape;
  event->key.send_event = TRUE;
  event->key.time = GDK_CURRENT_TIME;
  // Key bindings match on the hardware key code, as for a real key press.
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  // The first key that yields Escape is enough. With no match the key code stays zero, and keys
  // may still be null, which g_free accepts.
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gtk_widget_get_display(dialog)), GDK_KEY_Escape,
                                        &keys, &n) &&
      n > 0) {
    event->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    event->key.group = static_cast<guint8>(keys[0].group);
  }
  g_free(keys);
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(dialog));
  // A hand-made event carries no device, and GTK expects input events to name the one they came
  // from.
  gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
  gtk_widget_event(dialog, event);
  gdk_event_free(event);
}

struct MessageDialogTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  void SetUp() override { h.reset(); }
  void TearDown() override { h.reset(); }
};

TEST_F(MessageDialogTest, TwoButtonDialogOverTheMainWindowAnswersAsTheUserChose) {
  h.set_asset("/blank.html", "<!doctype html><title>blank</title>");
  auto main = h.open_main("app://localhost/blank.html");
  ASSERT_TRUE(main) << main.error();
  GtkWindow* main_window = native_of(*main)->native_window();

  struct Case {
    const char* how;
    std::function<void(GtkWidget*)> answer;
    // What show_message_dialog must return: true for the first button alone, so Escape and closing
    // count as the second.
    bool yes;
  };
  const Case cases[] = {
      {"first button",
       [](GtkWidget* d) {
         gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_YES)));
       },
       true},
      {"second button",
       [](GtkWidget* d) {
         gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_NO)));
       },
       false},
      {"Escape", press_escape, false},
      {"closed", [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }, false},
  };
  // The percent sign and the tags would come out altered if the message were taken as a printf
  // format or as Pango markup.
  const MessageDialog asked{
      "Ready to install", MessageDialogKind::Info, "Install version 1.2.3? 100% <b>sure</b>", {"Install now", "Later"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A deferred launch would never report ready to wait_for, so a thread of its own is forced.
    auto answer = std::async(std::launch::async, [&] { return show_message_dialog(h.app(), asked); });
    GtkWidget* dialog = nullptr;
    ASSERT_TRUE(h.wait_until([&] { return (dialog = find_dialog()) != nullptr; }));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Ready to install");
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), main_window);
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    gchar* text = nullptr;
    // Starts as TRUE so that the FALSE expected below can only come from the property read.
    gboolean markup = TRUE;
    GtkMessageType type{};
    // The text comes back as a newly allocated copy, hence the g_free below.
    g_object_get(dialog, "text", &text, "use-markup", &markup, "message-type", &type, nullptr);
    EXPECT_STREQ(text, "Install version 1.2.3? 100% <b>sure</b>");  // plain text, as given
    EXPECT_FALSE(markup);
    EXPECT_EQ(type, GTK_MESSAGE_INFO);
    g_free(text);
    EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Install now", "Later"}));
    // The worker is still waiting for the answer.
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);

    c.answer(dialog);
    // Polls instead of calling get() at once, which would block the thread that has to keep GTK
    // running.
    ASSERT_TRUE(h.wait_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }));
    EXPECT_EQ(answer.get(), c.yes);
    // The next round's find_dialog could otherwise pick up this dialog again.
    EXPECT_TRUE(h.wait_until([] { return find_dialog() == nullptr; }));
  }
}

TEST_F(MessageDialogTest, OkDialogWithoutAMainWindowStandsAlone) {
  auto answer = std::async(std::launch::async, [&] {
    // An empty button list yields a single OK button, whose click returns true.
    return show_message_dialog(h.app(), {"Update Error", MessageDialogKind::Error, "Failed", {}});
  });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(h.wait_until([&] { return (dialog = find_dialog()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Update Error");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
  GtkMessageType type{};
  g_object_get(dialog, "message-type", &type, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_ERROR);
  GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  ASSERT_NE(ok, nullptr);
  // The underscore is GTK's mnemonic marker, which the label getter returns as is. Comparing the
  // whole list also proves there is no YES, NO or CANCEL button.
  EXPECT_EQ(button_labels(dialog), std::vector<std::string>{"_OK"});
  gtk_button_clicked(GTK_BUTTON(ok));
  ASSERT_TRUE(h.wait_until([&] { return answer.wait_for(0ms) == std::future_status::ready; }));
  EXPECT_TRUE(answer.get());

  // Untitled by the caller: the product name, the framework's default title,
  // never the toolkit's fallback (the executable's name).
  ASSERT_TRUE(h.wait_until([] { return find_dialog() == nullptr; }));
  auto untitled = std::async(std::launch::async, [&] {
    return show_message_dialog(h.app(), {"", MessageDialogKind::Info, "Saved", {}});
  });
  // Overwrites the pointer to the first dialog, which must not be used any more.
  ASSERT_TRUE(h.wait_until([&] { return (dialog = find_dialog()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), h.app().config().product_name.c_str());
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)));
  ASSERT_TRUE(h.wait_until([&] { return untitled.wait_for(0ms) == std::future_status::ready; }));
}

}  // namespace
}  // namespace vaxo
