#pragma once
// A dialog that shows how far a long task got: a message, a progress bar
// (pulsing while the size is unknown), a line of text under it and a Cancel
// button, modal to the window it names. Platform-free interface; the dialog
// itself is GTK, built and changed on the main thread only.
//
// Every call may come from any thread. Cancel, Escape or closing the dialog
// runs `on_cancel` once (on the main thread) and closes it. The dialog closes
// when its handle is dropped.

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vaxo {

class App;

struct ProgressDialogSpec {
  std::string title;
  std::string message;
  // The window the dialog is modal to; unparented when it does not exist.
  std::string parent_label = "main";
};

class ProgressDialog {
 public:
  virtual ~ProgressDialog() = default;
  // `fraction` from 0 to 1; none: the bar pulses. `text` is shown under it.
  virtual void update(std::optional<double> fraction, const std::string& text) = 0;
  // Brings the dialog in front of the other windows.
  virtual void present() = 0;
};

std::unique_ptr<ProgressDialog> open_progress_dialog(const App& app, const ProgressDialogSpec& spec,
                                                     std::function<void()> on_cancel);

// What opens progress dialogs for a caller that must be testable without a
// display: the real one is open_progress_dialog bound to the application.
using ProgressDialogOpener =
    std::function<std::unique_ptr<ProgressDialog>(const ProgressDialogSpec&, std::function<void()> on_cancel)>;

}  // namespace vaxo
