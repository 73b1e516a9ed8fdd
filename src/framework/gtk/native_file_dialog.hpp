#pragma once
// The native file chooser behind choose_paths (host/file_dialog.hpp), which
// has already handled test scripts and the main-thread case. GTK-free header.

#include "framework/host/app.hpp"
#include "framework/host/file_dialog.hpp"

namespace vaxo {

// Shows the chooser on the main thread, modal to the request's parent window,
// and waits for the answer. Never called on the main thread.
FileDialogEntries choose_native_paths(const App& app, const FileDialogRequest& request);

}  // namespace vaxo
