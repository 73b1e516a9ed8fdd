/*
 * Carries out the "message", "open" and "save" commands. invoke() claims the window's single
 * dialog slot in OpenDialogs and starts a detached thread, which checks the arguments, shows the
 * dialog, frees the slot and answers the page. When the window moves to another document, the
 * release listener closes the dialog through its DialogCloser and the slot is freed at once. The
 * argument parsers show nothing themselves, and they report the first bad argument they meet.
 */
#include "framework/plugins/dialog_plugin.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <thread>

#include "framework/command_args.hpp"
#include "platform/file_names.hpp"

namespace vaxo {

namespace {

// An optional argument of the given kind; null counts as absent.
Result<std::optional<std::string>> optional_string(std::string_view command, const Json& args, std::string_view key) {
  // There are three outcomes to tell apart: an error for a wrong type, success without a value
  // when the argument is absent, and success with the string.
  const Json* v = find_field(args, key, true);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return err(invalid_argument_error(command, key, fmt::format("expected a string, found {}", json_kind(*v))));
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> optional_bool(std::string_view command, const Json& args, std::string_view key) {
  const Json* v = find_field(args, key, true);
  // An absent flag reads as false, so callers cannot tell it from an explicit false.
  if (!v) return false;
  if (!v->is_boolean()) return err(invalid_argument_error(command, key, fmt::format("expected a boolean, found {}", json_kind(*v))));
  return v->get<bool>();
}

// Checked before any field is looked up. The error text has to name an argument, so the caller
// supplies the one to mention.
Status arguments_object(std::string_view command, const Json& args, std::string_view first_key) {
  if (args.is_object()) return {};
  return err(invalid_argument_error(command, first_key, "the arguments are not a JSON object"));
}

// [{name, extensions: ["png", "jpg"]}] -> named "*.png" patterns; "*" is every file.
Result<std::vector<FileDialogFilter>> filters_arg(std::string_view command, const Json& args) {
  std::vector<FileDialogFilter> filters;
  const Json* v = find_field(args, "filters", true);
  if (!v) return filters;
  const char* shape = "expected an array of {name, extensions}";
  if (!v->is_array()) return err(invalid_argument_error(command, "filters", shape));
  for (const Json& item : *v) {
    // An entry that is not an object leaves both pointers null and so fails the same shape check
    // as one with missing fields.
    const Json* name = item.is_object() ? find_field(item, "name") : nullptr;
    const Json* extensions = item.is_object() ? find_field(item, "extensions") : nullptr;
    if (!name || !name->is_string() || !extensions || !extensions->is_array()) {
      return err(invalid_argument_error(command, "filters", shape));
    }
    FileDialogFilter filter{name->get<std::string>(), {}};
    for (const Json& e : *extensions) {
      // Something other than a string becomes empty here and is refused by the check below.
      std::string ext = e.is_string() ? e.get<std::string>() : std::string();
      // One leading dot is optional: "png" and ".png" both give "*.png", and "tar.gz" gives
      // "*.tar.gz". A lone "." ends up empty and is refused.
      if (ext.starts_with('.')) ext.erase(0, 1);
      // The explicit length of 2 keeps the NUL in the search set; without it the view would end at
      // the slash.
      if (ext.empty() || ext.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        return err(invalid_argument_error(command, "filters", "an extension must be a non-empty name without \"/\""));
      }
      filter.patterns.push_back(ext == "*" ? ext : "*." + ext);
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

bool is_directory_on_disk(const std::string& path) {
  return is_folder(path);
}

// The dialog each window's page has open: one at a time, and closed, as a
// cancel, when the document that asked for it goes.
class OpenDialogs {
 public:
  // Main thread. A closer for a new dialog of `page`, or the refusal.
  Result<std::shared_ptr<DialogCloser>> open(const PageRef& page) {
    std::lock_guard lock(mutex_);
    if (open_.contains(page.window)) return err(kDialogAlreadyOpenError);
    auto closer = std::make_shared<DialogCloser>();
    // The generation is stored so that page_changed() can tell a dialog of the current document
    // from a leftover.
    open_[page.window] = {page.generation, closer};
    return closer;
  }
  // Any thread: the dialog of `closer` has answered.
  void done(const std::string& window, const std::shared_ptr<DialogCloser>& closer) {
    std::lock_guard lock(mutex_);
    // The closer is compared because the slot may have passed on: page_changed() can free it and a
    // new document can open its own dialog before the old thread gets here.
    if (auto it = open_.find(window); it != open_.end() && it->second.closer == closer) open_.erase(it);
  }
  // Main thread: `window` now shows document `current` (0: it is gone).
  void page_changed(std::string_view window, std::uint64_t current) {
    std::shared_ptr<DialogCloser> stale;
    {
      std::lock_guard lock(mutex_);
      auto it = open_.find(window);
      // A dialog that belongs to the current document stays open.
      if (it == open_.end() || it->second.generation == current) return;
      stale = std::move(it->second.closer);
      open_.erase(it);
    }
    // Closed after the lock is released, so that whatever this sets off can enter done() without
    // finding the mutex held.
    stale->close();
  }

 private:
  struct Open {
    std::uint64_t generation = 0;
    std::shared_ptr<DialogCloser> closer;
  };
  std::mutex mutex_;
  // The transparent comparison lets page_changed() look up a string_view without building a
  // string.
  std::map<std::string, Open, std::less<>> open_;
};

// Runs on its own thread, with copies of the app and the call because invoke() has returned by
// then. Both ways out must call done(), or the window could not open another dialog until its
// document changes.
void run_message(App app, Invocation call, std::shared_ptr<DialogCloser> closer,
                 std::shared_ptr<OpenDialogs> dialogs) {
  const std::string window = call.window->label();
  auto dialog = message_dialog_args(call.args, window);
  if (!dialog) {
    dialogs->done(window, closer);
    call.responder.reject(dialog.error());
    return;
  }
  dialog->closer = closer;
  const bool yes = show_message_dialog(app, *dialog);
  // The slot is freed before the answer goes out, so a page that opens its next dialog on
  // receiving the answer is not refused.
  dialogs->done(window, closer);
  call.responder.resolve(yes);
}

// Handles both "open" and "save", and follows the same order as run_message(): free the slot, then
// answer.
void run_file_dialog(App app, Invocation call, std::string command, std::shared_ptr<DialogCloser> closer,
                     std::shared_ptr<OpenDialogs> dialogs) {
  const std::string window = call.window->label();
  auto request = file_dialog_args(command, call.args, window, &is_directory_on_disk);
  if (!request) {
    dialogs->done(window, closer);
    call.responder.reject(request.error());
    return;
  }
  request->closer = closer;
  FileDialogEntries entries = choose_paths(app, *request);
  dialogs->done(window, closer);
  // No entries means that nothing was chosen, which the page sees as null and not as an error.
  if (entries.empty()) {
    call.responder.resolve(nullptr);
    return;
  }
  Json paths = Json::array();
  for (auto& entry : entries) {
    // One entry with an error rejects the whole call, even if others were fine.
    if (!entry) {
      call.responder.reject(entry.error());
      return;
    }
    paths.push_back(*entry);
  }
  // The shape follows the request, not the number of picks: with multiple set, one file gives
  // ["/a/b.png"]; without it, the answer is the string "/a/b.png".
  const bool many = request->kind != FileDialogRequest::Kind::SaveFile && request->multiple;
  call.responder.resolve(many ? paths : paths.front());
}

class DialogPlugin : public Plugin {
 public:
  std::string name() const override { return "dialog"; }
  Status init(App& app) override {
    // Held weakly, so the listener does not keep the dialog table alive and does nothing once it
    // is gone.
    std::weak_ptr<OpenDialogs> weak = dialogs_;
    app.resources().add_release_listener([weak](std::string_view window, std::uint64_t current) {
      if (auto dialogs = weak.lock()) dialogs->page_changed(window, current);
    });
    return {};
  }
  bool invoke(App& app, const std::string& command, Invocation& call) override {
    if (command != "message" && command != "open" && command != "save") return false;
    // The slot is claimed before the thread starts, so a second command that follows at once is
    // already refused.
    auto closer = dialogs_->open(page_of(call));
    if (!closer) {
      call.responder.reject(closer.error());
      return true;
    }
    // A dialog waits on the user: never on the main thread.
    if (command == "message")
      std::thread(run_message, app, call, std::move(*closer), dialogs_).detach();
    else
      std::thread(run_file_dialog, app, call, command, std::move(*closer), dialogs_).detach();
    return true;
  }

 private:
  std::shared_ptr<OpenDialogs> dialogs_ = std::make_shared<OpenDialogs>();
};

}  // namespace

std::shared_ptr<Plugin> dialog_plugin() { return std::make_shared<DialogPlugin>(); }

// Checks the arguments of "message". Only the message itself is required: the title defaults to
// empty, the kind to "info", and without buttons the list stays empty.
Result<MessageDialog> message_dialog_args(const Json& args, const std::string& parent_label) {
  constexpr std::string_view cmd = "message";
  if (Status ok = arguments_object(cmd, args, "message"); !ok) return err(ok.error());
  MessageDialog dialog;
  dialog.parent_label = parent_label;
  const Json* message = find_field(args, "message");
  if (!message) return err(missing_argument_error(cmd, "message"));
  if (!message->is_string())
    return err(invalid_argument_error(cmd, "message", fmt::format("expected a string, found {}", json_kind(*message))));
  dialog.message = message->get<std::string>();
  auto title = optional_string(cmd, args, "title");
  if (!title) return err(title.error());
  dialog.title = title->value_or("");
  auto kind = optional_string(cmd, args, "kind");
  if (!kind) return err(kind.error());
  const std::string k = kind->value_or("info");
  if (k == "info") dialog.kind = MessageDialogKind::Info;
  else if (k == "warning") dialog.kind = MessageDialogKind::Warning;
  else if (k == "error") dialog.kind = MessageDialogKind::Error;
  else return err(invalid_argument_error(cmd, "kind", "expected \"info\", \"warning\" or \"error\""));
  if (const Json* buttons = find_field(args, "buttons", true)) {
    const char* shape = "expected one or two non-empty labels";
    // An empty array is refused; leaving the argument out or passing null is the way to ask for
    // the default button.
    if (!buttons->is_array() || buttons->empty() || buttons->size() > 2) return err(invalid_argument_error(cmd, "buttons", shape));
    for (const Json& label : *buttons) {
      if (!label.is_string() || label.get_ref<const std::string&>().empty()) return err(invalid_argument_error(cmd, "buttons", shape));
      dialog.buttons.push_back(label.get<std::string>());
    }
  }
  return dialog;
}

// Turns the arguments of "open" or "save" into a request. The folder test is passed in as a
// function, so parsing does not touch the disk itself.
Result<FileDialogRequest> file_dialog_args(std::string_view command, const Json& args, const std::string& parent_label,
                                           bool (*is_directory)(const std::string& path)) {
  if (Status ok = arguments_object(command, args, "title"); !ok) return err(ok.error());
  const bool save = command == "save";
  FileDialogRequest request;
  request.kind = save ? FileDialogRequest::Kind::SaveFile : FileDialogRequest::Kind::OpenFiles;
  request.parent_label = parent_label;
  auto title = optional_string(command, args, "title");
  if (!title) return err(title.error());
  request.title = title->value_or("");
  // For "save" these two arguments are not looked at, so even a value of the wrong type raises no
  // error.
  if (!save) {
    auto directory = optional_bool(command, args, "directory");
    if (!directory) return err(directory.error());
    if (*directory) request.kind = FileDialogRequest::Kind::OpenFolders;
    auto multiple = optional_bool(command, args, "multiple");
    if (!multiple) return err(multiple.error());
    request.multiple = *multiple;
  }
  auto filters = filters_arg(command, args);
  if (!filters) return err(filters.error());
  request.filters = std::move(*filters);

  auto default_path = optional_string(command, args, "defaultPath");
  if (!default_path) return err(default_path.error());
  if (const std::string& path = default_path->value_or(""); !path.empty()) {
    if (path.find('\0') != std::string::npos) return err(invalid_argument_error(command, "defaultPath", "contains a NUL byte"));
    if (path.front() == '/') {
      // An existing folder is opened as it is. Any other absolute path is split at its last slash:
      // saving to "/home/u/a.txt" starts in "/home/u" and proposes "a.txt".
      if (is_directory(path)) {
        request.start_folder = path;
      } else {
        const auto slash = path.find_last_of('/');
        // For "/a.txt" the part before the slash is empty, so the root has to be written out.
        request.start_folder = slash == 0 ? "/" : path.substr(0, slash);
        if (save) request.proposed_name = path.substr(slash + 1);
      }
    } else if (path.find('/') == std::string::npos) {
      // A bare name such as "a.txt" is proposed when saving and has no effect when opening. A
      // relative path with a slash, such as "docs/a.txt", is refused below.
      if (save) request.proposed_name = path;
    } else {
      return err(invalid_argument_error(command, "defaultPath", "expected an absolute path or a file name"));
    }
  }
  return request;
}

}  // namespace vaxo
