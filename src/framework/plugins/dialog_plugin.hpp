#pragma once
// The "dialog" plugin: native message, open and save dialogs for the page,
// each modal to the calling window and run on a thread of its own while the
// main loop keeps going. A cancelled open or save answers null. The files the
// user picks in an open dialog may be read as images (picked_files.hpp) and
// grant the page nothing else (reading a file goes through the local-file
// commands and their own picker).
//
//   plugin:dialog|message  {message, title?, kind?, buttons?}         -> true | false
//   plugin:dialog|open     {title?, directory?, multiple?, filters?,
//                           defaultPath?}                             -> path | [path] | null
//   plugin:dialog|save     {title?, filters?, defaultPath?}           -> path | null
//
// A window's page has at most one of these dialogs open at a time: a further
// request is refused with kDialogAlreadyOpenError. When the page that asked
// is replaced (navigation, reload, a lost web process) its dialog closes and
// the call ends as a cancel does (false or null).
//
// Argument errors are the commands' own: "Command NAME is missing the required
// argument \"KEY\"" and "Invalid argument \"KEY\" for command NAME: REASON".
// Platform-free; the dialogs come from message_dialog.hpp and file_dialog.hpp.

#include <memory>
#include <string>
#include <string_view>

#include "framework/host/app.hpp"
#include "framework/host/file_dialog.hpp"
#include "framework/host/message_dialog.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr const char* kDialogAlreadyOpenError =
    "another dialog of this window is still open; wait until it is closed";

std::shared_ptr<Plugin> dialog_plugin();

// Decoding, exposed for tests. `parent_label` is the calling window's.
Result<MessageDialog> message_dialog_args(const Json& args, const std::string& parent_label);

// The open or save request; `is_directory` tells whether an absolute
// "defaultPath" names a folder (the dialog starts in it) or not (it starts in
// the parent folder, and a save proposes the last component).
Result<FileDialogRequest> file_dialog_args(std::string_view command, const Json& args, const std::string& parent_label,
                                           bool (*is_directory)(const std::string& path));

}  // namespace vaxo
