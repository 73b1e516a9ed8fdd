#pragma once
// Native message dialogs. Platform-free interface; the dialog itself is a GTK
// message dialog built and run on the main thread.
//
// A dialog has a title (the caller's; without one, the product name), a kind,
// a message (plain text, never markup) and one button (OK, or a label of the
// caller's) or two named buttons. The first button answers yes; the second,
// Escape and closing the dialog answer no. It is modal to the window it names
// (the main window unless the caller says otherwise).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/host/dialog_closer.hpp"

namespace vaxo {

class App;

enum class MessageDialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  MessageDialogKind kind = MessageDialogKind::Info;
  std::string message;
  // Empty: one "OK" button. One label: that button alone. Two: yes, then no.
  std::vector<std::string> buttons;
  // The window the dialog is modal to; unparented when it does not exist.
  std::string parent_label = "main";
  // When set, closing it closes the dialog, which then answers no.
  std::shared_ptr<DialogCloser> closer{};

  // The dialog as shown; who may close it is not part of it.
  bool operator==(const MessageDialog& o) const {
    return title == o.title && kind == o.kind && message == o.message && buttons == o.buttons &&
           parent_label == o.parent_label;
  }
};

// Shows `dialog` on the main thread, modal to the window `parent_label` when
// it exists, and waits for the answer: true for the first button. From the
// main thread it runs a nested loop; from another thread that thread waits.
// When the main loop is gone before the dialog could be shown, the answer is no.
bool show_message_dialog(const App& app, const MessageDialog& dialog);

// What shows dialogs for a caller that must be testable without a display:
// the real one is show_message_dialog bound to the application; tests script
// the answers.
using MessageDialogPresenter = std::function<bool(const MessageDialog&)>;

// While alive, show_message_dialog hands every dialog to `answer` (on the
// calling thread) instead of showing it.
class MessageDialogScript {
 public:
  explicit MessageDialogScript(MessageDialogPresenter answer);
  ~MessageDialogScript();
  MessageDialogScript(const MessageDialogScript&) = delete;
  MessageDialogScript& operator=(const MessageDialogScript&) = delete;
};

}  // namespace vaxo
