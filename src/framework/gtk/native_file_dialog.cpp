// The file choosers on GtkFileChooserNative. The dialog is created, shown and
// answered on the main thread without a nested main loop (no
// gtk_native_dialog_run): its "response" fulfils the waiting thread.

#include "framework/gtk/native_file_dialog.hpp"

#include <gtk/gtk.h>

#include <future>
#include <memory>
#include <mutex>

#include "framework/host/app.hpp"
#include "framework/main_thread.hpp"
#include "framework/gtk/web_window.hpp"

namespace vaxo {

namespace {

// One dialog's answer, given once: by the response, or as a cancel when the
// main loop drops the work unrun.
struct PendingAnswer {
  std::promise<FileDialogEntries> promise;
  std::once_flag once;
  void give(FileDialogEntries entries) {
    std::call_once(once, [&] { promise.set_value(std::move(entries)); });
  }
  ~PendingAnswer() { give({}); }
};

struct DialogRun {
  std::shared_ptr<PendingAnswer> answer;
};

FileDialogEntries chosen_entries(GtkFileChooser* chooser) {
  FileDialogEntries entries;
  GSList* files = gtk_file_chooser_get_files(chooser);
  for (GSList* f = files; f; f = f->next) {
    GFile* file = G_FILE(f->data);
    if (char* path = g_file_get_path(file)) {
      entries.emplace_back(std::string(path));
      g_free(path);
    } else {
      char* uri = g_file_get_uri(file);
      entries.emplace_back(err(std::string("Not a local file: ") + (uri ? uri : "")));
      g_free(uri);
    }
  }
  g_slist_free_full(files, g_object_unref);
  return entries;
}

constexpr const char* kAnsweredKey = "vaxo-answered";

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* run = static_cast<DialogRun*>(data);
  if (g_object_get_data(G_OBJECT(dialog), kAnsweredKey)) return;
  g_object_set_data(G_OBJECT(dialog), kAnsweredKey, GINT_TO_POINTER(1));
  FileDialogEntries entries;
  if (response == GTK_RESPONSE_ACCEPT) entries = chosen_entries(GTK_FILE_CHOOSER(dialog));
  run->answer->give(std::move(entries));
  // The dialog is released once its signal emission is over.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        g_object_unref(d);
        return G_SOURCE_REMOVE;
      },
      dialog, nullptr);
}

void free_run(gpointer data, GClosure*) { delete static_cast<DialogRun*>(data); }

// An untitled chooser says what it is for, as the system's own choosers do;
// without a title GTK would show the executable's file name.
const char* default_file_dialog_title(FileDialogRequest::Kind kind) {
  switch (kind) {
    case FileDialogRequest::Kind::SaveFile: return "Save As";
    case FileDialogRequest::Kind::OpenFolders: return "Select Folder";
    case FileDialogRequest::Kind::OpenFiles: break;
  }
  return "Open";
}

// Main thread.
void show_dialog(const FileDialogRequest& request, const std::weak_ptr<WebWindow>& parent,
                 std::shared_ptr<PendingAnswer> answer) {
  GtkWindow* parent_window = nullptr;
  if (auto w = parent.lock(); w && w->alive()) parent_window = w->native_window();
  const bool save = request.kind == FileDialogRequest::Kind::SaveFile;
  const GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : request.kind == FileDialogRequest::Kind::OpenFolders
                                          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      request.title.empty() ? default_file_dialog_title(request.kind) : request.title.c_str(), parent_window, action,
      nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (!request.start_folder.empty()) gtk_file_chooser_set_current_folder(chooser, request.start_folder.c_str());
  for (const FileDialogFilter& f : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const std::string& pattern : f.patterns) gtk_file_filter_add_pattern(filter, pattern.c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, request.proposed_name.c_str());
  } else {
    gtk_file_chooser_set_select_multiple(chooser, request.multiple);
  }
  g_signal_connect_data(dialog, "response", G_CALLBACK(on_file_response), new DialogRun{std::move(answer)}, free_run,
                        GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  if (request.closer) {
    // Closed from outside: hidden and answered as a cancel, unless answered already.
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* ref) {
      g_weak_ref_clear(ref);
      delete ref;
    });
    g_weak_ref_init(weak.get(), dialog);
    request.closer->when_closed([weak] {
      auto* alive = static_cast<GtkNativeDialog*>(g_weak_ref_get(weak.get()));
      if (!alive) return;
      if (!g_object_get_data(G_OBJECT(alive), kAnsweredKey)) {
        gtk_native_dialog_hide(alive);
        g_signal_emit_by_name(alive, "response", GTK_RESPONSE_CANCEL);
      }
      g_object_unref(alive);
    });
  }
}

}  // namespace

FileDialogEntries choose_native_paths(const App& app, const FileDialogRequest& request) {
  std::weak_ptr<WebWindow> parent;
  if (auto handle = app.window(request.parent_label)) parent = native_of(*handle);
  auto answer = std::make_shared<PendingAnswer>();
  std::future<FileDialogEntries> done = answer->promise.get_future();
  post_to_main_thread([request, parent, answer]() mutable { show_dialog(request, parent, std::move(answer)); });
  return done.get();
}

}  // namespace vaxo
