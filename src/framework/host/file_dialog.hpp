#pragma once
// Native file choosers for commands: the open dialog for files or folders
// (one or several, with filters and a start folder), and the save dialog with a proposed name that asks before replacing an existing
// file. Each dialog is built and shown on the main thread, modal to the
// calling window (unparented when that window is gone); the calling thread
// waits for the answer while the main loop keeps running. Never call these on
// the main thread.
//
// Platform-free interface; GtkFileChooserNative behind it, so a desktop portal
// is used where one runs. Tests script the answers with FileDialogScript.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/host/dialog_closer.hpp"
#include "support/result.hpp"

namespace vaxo {

class App;

// A named group of file-name patterns ("Images": "*.png", "*.jpg").
struct FileDialogFilter {
  std::string name;
  std::vector<std::string> patterns;

  bool operator==(const FileDialogFilter&) const = default;
};

struct FileDialogRequest {
  enum class Kind { OpenFiles, OpenFolders, SaveFile };
  Kind kind = Kind::OpenFiles;
  std::string parent_label;   // the window the dialog is modal to
  std::string proposed_name;  // SaveFile only
  std::string title;          // empty: "Open", "Select Folder" or "Save As"
  bool multiple = true;       // the open dialogs
  std::vector<FileDialogFilter> filters;  // the first one is selected
  std::string start_folder;   // empty: the toolkit's choice
  // When set, closing it closes the dialog as a cancel (no entries).
  std::shared_ptr<DialogCloser> closer{};
};

// The chosen entries in the dialog's order, each a local path or why it is
// not one. Empty: cancelled.
using FileDialogEntries = std::vector<Result<std::string>>;

// Any dialog the request describes. Empty: cancelled.
FileDialogEntries choose_paths(const App& app, const FileDialogRequest& request);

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
