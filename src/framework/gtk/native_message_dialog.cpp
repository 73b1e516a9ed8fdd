// GTK message dialogs for the platform-free interface in message_dialog.hpp.
// The dialog is shown without a nested main loop when the caller is another
// thread: the answer arrives through the "response" signal, and a dialog
// destroyed without one (its parent window closed) answers no.

#include "framework/gtk/native_message_dialog.hpp"

#include <gtk/gtk.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "framework/host/app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/main_thread.hpp"
#include "platform/glib_ref.hpp"

namespace vaxo {

namespace {

struct Answer {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<bool> value;
  void set(bool yes) {
    std::lock_guard lock(mutex);
    if (value) return;
    value = yes;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return value.has_value(); });
    return *value;
  }
};

// Answers no unless an answer was already given (or the answer was handed to
// a dialog, which then answers when it responds or goes away).
struct AnswerGuard {
  std::shared_ptr<Answer> answer;
  explicit AnswerGuard(std::shared_ptr<Answer> a) : answer(std::move(a)) {}
  AnswerGuard(const AnswerGuard&) = delete;
  AnswerGuard& operator=(const AnswerGuard&) = delete;
  ~AnswerGuard() {
    if (answer) answer->set(false);
  }
};

GtkMessageType message_type(MessageDialogKind kind) {
  switch (kind) {
    case MessageDialogKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageDialogKind::Error:
      return GTK_MESSAGE_ERROR;
    case MessageDialogKind::Info:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Main thread. The dialog, modal to the main window when it exists; not yet shown.
GtkWidget* build_dialog(const App& app, const MessageDialog& d) {
  GtkWindow* parent = nullptr;
  if (auto owner = app.window(d.parent_label)) {
    if (auto w = native_of(*owner); w && w->alive()) parent = w->native_window();
  }
  const bool two = d.buttons.size() == 2;
  const bool own_ok = d.buttons.size() == 1;
  // Plain text: "%s" keeps the message from being read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), message_type(d.kind),
      two || own_ok ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", d.message.c_str());
  // Untitled: the product name, never the toolkit's fallback (the executable's name).
  gtk_window_set_title(GTK_WINDOW(dialog), d.title.empty() ? app.config().product_name.c_str() : d.title.c_str());
  if (own_ok) {
    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons[0].c_str(), GTK_RESPONSE_OK);
    gtk_button_set_use_underline(GTK_BUTTON(ok), FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  } else if (two) {
    GtkWidget* yes = gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons[0].c_str(), GTK_RESPONSE_YES);
    GtkWidget* no = gtk_dialog_add_button(GTK_DIALOG(dialog), d.buttons[1].c_str(), GTK_RESPONSE_NO);
    // Labels are shown as given: no mnemonics.
    gtk_button_set_use_underline(GTK_BUTTON(yes), FALSE);
    gtk_button_set_use_underline(GTK_BUTTON(no), FALSE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_YES);
  } else {
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  }
  return dialog;
}

bool is_yes(gint response, bool two) { return two ? response == GTK_RESPONSE_YES : response == GTK_RESPONSE_OK; }

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* guard = static_cast<AnswerGuard*>(data);
  const bool two = g_object_get_data(G_OBJECT(dialog), "vaxo-two-buttons") != nullptr;
  guard->answer->set(is_yes(response, two));
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

void delete_guard(gpointer data, GClosure*) { delete static_cast<AnswerGuard*>(data); }

// Lets `closer` destroy `dialog` while it lives; destroyed without a response,
// the dialog answers no.
void close_with(const std::shared_ptr<DialogCloser>& closer, GtkWidget* dialog) {
  if (!closer) return;
  auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
    g_weak_ref_clear(ref);
    delete ref;
  });
  g_weak_ref_init(weak.get(), dialog);
  closer->when_closed([weak] {
    if (auto* alive = static_cast<GtkWidget*>(g_weak_ref_get(weak.get()))) {
      gtk_widget_destroy(alive);
      g_object_unref(alive);
    }
  });
}

}  // namespace

bool show_native_message_dialog(const App& app, const MessageDialog& d) {
  if (is_main_thread()) {
    GtkWidget* dialog = build_dialog(app, d);
    g_object_ref_sink(dialog);
    close_with(d.closer, dialog);
    const bool closed = d.closer && d.closer->closed();
    const gint response = closed ? GTK_RESPONSE_NONE : gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    g_object_unref(dialog);
    return is_yes(response, d.buttons.size() == 2);
  }
  auto answer = std::make_shared<Answer>();
  auto posted = std::make_shared<AnswerGuard>(answer);
  post_to_main_thread([app, d, posted] {
    GtkWidget* dialog = build_dialog(app, d);
    if (d.buttons.size() == 2) g_object_set_data(G_OBJECT(dialog), "vaxo-two-buttons", GINT_TO_POINTER(1));
    // The dialog now owns the answer: a response sets it, and when the dialog
    // goes away without one, the guard's destruction answers no.
    auto* owned = new AnswerGuard(std::move(posted->answer));
    g_signal_connect_data(dialog, "response", G_CALLBACK(on_message_response), owned, delete_guard, GConnectFlags(0));
    close_with(d.closer, dialog);
    if (!d.closer || !d.closer->closed()) gtk_window_present(GTK_WINDOW(dialog));
  });
  posted.reset();  // unrun and dropped by the loop: answers no
  return answer->wait();
}

}  // namespace vaxo
