#pragma once
// The GTK message dialog behind show_message_dialog (host/message_dialog.hpp),
// which has already handled test scripts. GTK-free header.

#include "framework/host/app.hpp"
#include "framework/host/message_dialog.hpp"

namespace vaxo {

// From the main thread a nested loop runs the dialog; from another thread
// the dialog is posted and the caller waits. True for the first button.
bool show_native_message_dialog(const App& app, const MessageDialog& dialog);

}  // namespace vaxo
