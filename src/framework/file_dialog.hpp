#pragma once
// Native file choosers for commands: the open dialog for several files, and
// the save dialog with a proposed name that asks before replacing an existing
// file. Each dialog is built and shown on the main thread, modal to the
// calling window (unparented when that window is gone); the calling thread
// waits for the answer while the main loop keeps running. Never call these on
// the main thread.
//
// Platform-free interface; GtkFileChooserNative behind it, so a desktop portal
// is used where one runs. Tests script the answers with FileDialogScript.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

class App;

struct FileDialogRequest {
  enum class Kind { OpenFiles, SaveFile };
  Kind kind = Kind::OpenFiles;
  std::string parent_label;   // the window the dialog is modal to
  std::string proposed_name;  // SaveFile only
};

// The chosen entries in the dialog's order, each a local path or why it is
// not one. Empty: cancelled.
using FileDialogEntries = std::vector<Result<std::string>>;

// The open dialog, several files.
FileDialogEntries choose_files_to_open(const App& app, const std::string& parent_label);

// The save dialog. Absent when cancelled.
std::optional<Result<std::string>> choose_file_to_save(const App& app, const std::string& parent_label,
                                                       const std::string& proposed_name);

// While alive, every dialog request goes to `answer` (on the calling thread)
// instead of a real dialog. A save takes the first entry; none is a cancel.
class FileDialogScript {
 public:
  using Answer = std::function<FileDialogEntries(const FileDialogRequest&)>;
  explicit FileDialogScript(Answer answer);
  ~FileDialogScript();
  FileDialogScript(const FileDialogScript&) = delete;
  FileDialogScript& operator=(const FileDialogScript&) = delete;
};

}  // namespace vaxo
