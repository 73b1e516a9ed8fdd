#pragma once
// Native message dialogs. Platform-free interface; the dialog itself is a GTK
// message dialog built and run on the main thread.
//
// A dialog has a title (always the caller's, never the product name), a kind,
// a message (plain text, never markup) and either one OK button or two named
// buttons. The first button answers yes; the second, Escape and closing the
// dialog answer no.

#include <functional>
#include <string>
#include <vector>

namespace vaxo {

class App;

enum class MessageDialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  MessageDialogKind kind = MessageDialogKind::Info;
  std::string message;
  // Empty: one "OK" button. Otherwise exactly two labels: yes, then no.
  std::vector<std::string> buttons;

  bool operator==(const MessageDialog&) const = default;
};

// Shows `dialog` on the main thread, modal to the window labelled "main" when
// it exists, and waits for the answer: true for the first button. From the
// main thread it runs a nested loop; from another thread that thread waits.
// When the main loop is gone before the dialog could be shown, the answer is no.
bool show_message_dialog(const App& app, const MessageDialog& dialog);

// What shows dialogs for a caller that must be testable without a display:
// the real one is show_message_dialog bound to the application; tests script
// the answers.
using MessageDialogPresenter = std::function<bool(const MessageDialog&)>;

}  // namespace vaxo
