// The native dialogs of file_dialog.hpp, message_dialog.hpp and
// progress_dialog.hpp over the application's host: a test script answers
// first when one is set, then the host shows the real dialog. Here rather
// than beside each header: the host's interface names the dialogs' types,
// so a dialog's own source reaching the host would close a loop.

#include <mutex>
#include <utility>

#include "framework/host/app.hpp"
#include "framework/host/app_host.hpp"
#include "framework/host/file_dialog.hpp"
#include "framework/host/message_dialog.hpp"
#include "framework/host/progress_dialog.hpp"
#include "framework/main_thread.hpp"

namespace vaxo {

namespace {

// A test's answer in place of one kind of native dialog, set and cleared by
// that kind's script object; any thread.
template <class Answer>
class ScriptSlot {
 public:
  void set(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  Answer get() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }

 private:
  mutable std::mutex mutex_;
  Answer answer_;
};

ScriptSlot<FileDialogScript::Answer> g_file_script;
ScriptSlot<MessageDialogPresenter> g_message_script;

}  // namespace

// ---------------------------------------------------------------- file choosers

namespace {

FileDialogEntries run_file_dialog(const App& app, const FileDialogRequest& request) {
  if (auto script = g_file_script.get()) return script(request);
  if (is_main_thread()) return {};  // would wait on itself; never done by the program
  return app.core().host().choose_paths(request);
}

// The files an open dialog gave are the user's picks (see picked_files.hpp).
FileDialogEntries grant_picks(const App& app, FileDialogEntries entries) {
  std::vector<std::string> paths;
  for (const auto& entry : entries)
    if (entry) paths.push_back(*entry);
  app.picked_files().grant(paths);
  return entries;
}

}  // namespace

FileDialogEntries choose_paths(const App& app, const FileDialogRequest& request) {
  FileDialogEntries entries = run_file_dialog(app, request);
  if (request.kind != FileDialogRequest::Kind::OpenFiles) return entries;
  return grant_picks(app, std::move(entries));
}

FileDialogEntries choose_files_to_open(const App& app, const std::string& parent_label) {
  FileDialogRequest request;
  request.parent_label = parent_label;
  return grant_picks(app, run_file_dialog(app, request));
}

std::optional<Result<std::string>> choose_file_to_save(const App& app, const std::string& parent_label,
                                                       const std::string& proposed_name) {
  FileDialogRequest request;
  request.kind = FileDialogRequest::Kind::SaveFile;
  request.parent_label = parent_label;
  request.proposed_name = proposed_name;
  FileDialogEntries entries = run_file_dialog(app, request);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front());
}

FileDialogScript::FileDialogScript(Answer answer) { g_file_script.set(std::move(answer)); }

FileDialogScript::~FileDialogScript() { g_file_script.set(nullptr); }

// ---------------------------------------------------------------- message dialogs

MessageDialogScript::MessageDialogScript(MessageDialogPresenter answer) { g_message_script.set(std::move(answer)); }

MessageDialogScript::~MessageDialogScript() { g_message_script.set(nullptr); }

bool show_message_dialog(const App& app, const MessageDialog& dialog) {
  if (MessageDialogPresenter script = g_message_script.get()) return script(dialog);
  return app.core().host().show_message_dialog(dialog);
}

// ---------------------------------------------------------------- progress dialogs

std::unique_ptr<ProgressDialog> open_progress_dialog(const App& app, const ProgressDialogSpec& spec,
                                                     std::function<void()> on_cancel) {
  return app.core().host().open_progress_dialog(spec, std::move(on_cancel));
}

}  // namespace vaxo
