// The dialog plugin: its arguments as a table, the commands from a real page
// through the bridge with scripted dialogs, one real message dialog answered
// with a key press through the X server, and the real open chooser as the
// page asked for it.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <future>
#include <mutex>
#include <thread>

#include "bridge/files/local_files.hpp"
#include "page_fixture.hpp"
#include "framework/plugins/dialog_plugin.hpp"
#include "framework/host/file_dialog.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/host/message_dialog.hpp"
#include "fixtures/full_unwind.hpp"
#include "support/base64.hpp"

namespace vaxo {
namespace {

// Takes the place of the disk lookup with a single known folder, so the split between folder and
// file name does not depend on the machine.
bool is_dir_stub(const std::string& path) { return path == "/home/u/reports"; }

// Checks how `defaultPath` is split: a path the lookup calls a folder becomes the start folder
// whole, while another absolute path is cut at its last slash, as in `/notes.txt`, which gives `/`
// and `notes.txt`.
TEST(DialogArgs, OpenAndSaveRequestsAsThePageDescribesThem) {
  using Kind = FileDialogRequest::Kind;
  struct Case {
    const char* command;
    Json args;
    Kind kind;
    bool multiple;
    std::string start_folder;
    std::string proposed_name;
  };
  const Case cases[] = {
      {"open", Json::object(), Kind::OpenFiles, false, "", ""},
      {"open", {{"multiple", true}, {"directory", nullptr}}, Kind::OpenFiles, true, "", ""},
      {"open", {{"directory", true}}, Kind::OpenFolders, false, "", ""},
      {"open", {{"defaultPath", "/home/u/reports"}}, Kind::OpenFiles, false, "/home/u/reports", ""},
      // A file: the dialog starts beside it; only a save proposes its name.
      {"open", {{"defaultPath", "/home/u/reports/q1.pdf"}}, Kind::OpenFiles, false, "/home/u/reports", ""},
      {"open", {{"defaultPath", "q1.pdf"}}, Kind::OpenFiles, false, "", ""},
      {"save", {{"defaultPath", "/home/u/reports/q1.pdf"}}, Kind::SaveFile, false, "/home/u/reports", "q1.pdf"},
      {"save", {{"defaultPath", "/home/u/reports"}}, Kind::SaveFile, false, "/home/u/reports", ""},
      {"save", {{"defaultPath", "/notes.txt"}}, Kind::SaveFile, false, "/", "notes.txt"},
      {"save", {{"defaultPath", "notes.txt"}, {"multiple", true}}, Kind::SaveFile, false, "", "notes.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto request = file_dialog_args(c.command, c.args, "main", &is_dir_stub);
    ASSERT_TRUE(request) << request.error();
    EXPECT_EQ(request->kind, c.kind);
    EXPECT_EQ(request->parent_label, "main");
    // The value has no meaning for a save, so the last row just shows that a save with `multiple`
    // is accepted.
    if (c.kind != Kind::SaveFile) {
      EXPECT_EQ(request->multiple, c.multiple);
    }
    EXPECT_EQ(request->start_folder, c.start_folder);
    EXPECT_EQ(request->proposed_name, c.proposed_name);
  }

  auto filtered = file_dialog_args(
      "save", {{"title", "Export"}, {"filters", {{{"name", "Images"}, {"extensions", {"png", ".JPG", "*"}}}}}}, "main",
      &is_dir_stub);
  ASSERT_TRUE(filtered) << filtered.error();
  EXPECT_EQ(filtered->title, "Export");
  // The pattern is `*.` plus the extension without its leading dot, case kept: `png` gives `*.png`
  // and `.JPG` gives `*.JPG`. A lone `*` stays as it is.
  EXPECT_EQ(filtered->filters, (std::vector<FileDialogFilter>{{"Images", {"*.png", "*.JPG", "*"}}}));
}

// The two argument parsers return different result types; reducing both to a Status lets one
// variable hold either outcome. The parsed value is dropped, and a success becomes a default
// Status.
template <class T>
Status error_of(const Result<T>& r) {
  if (r) return {};
  return err(r.error());
}

// The messages are compared whole because the page receives this very text as its rejection.
TEST(DialogArgs, ArgumentsThatAreRefusedAndWhy) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // The last row gives the length 8 explicitly: `/tmp/a`, the NUL and `b`. Built from the literal
  // alone, the string would end at the NUL and be a valid path.
  const Case cases[] = {
      {"message", Json::object(), "Command message is missing the required argument \"message\""},
      {"message", Json::array(), "Invalid argument \"message\" for command message: the arguments are not a JSON object"},
      {"message", {{"message", "m"}, {"kind", "question"}},
       "Invalid argument \"kind\" for command message: expected \"info\", \"warning\" or \"error\""},
      {"message", {{"message", "m"}, {"title", 3}}, "Invalid argument \"title\" for command message: expected a string, found integer"},
      {"message", {{"message", "m"}, {"buttons", Json::array()}},
       "Invalid argument \"buttons\" for command message: expected one or two non-empty labels"},
      {"message", {{"message", "m"}, {"buttons", {"Yes", "No", "Maybe"}}},
       "Invalid argument \"buttons\" for command message: expected one or two non-empty labels"},
      {"message", {{"message", "m"}, {"buttons", {"Yes", ""}}},
       "Invalid argument \"buttons\" for command message: expected one or two non-empty labels"},
      {"open", {{"multiple", "yes"}}, "Invalid argument \"multiple\" for command open: expected a boolean, found string"},
      {"open", {{"filters", {{{"name", "x"}}}}}, "Invalid argument \"filters\" for command open: expected an array of {name, extensions}"},
      {"save", {{"filters", {{{"name", "x"}, {"extensions", {"../etc"}}}}}},
       "Invalid argument \"filters\" for command save: an extension must be a non-empty name without \"/\""},
      {"save", {{"filters", {{{"name", "x"}, {"extensions", {""}}}}}},
       "Invalid argument \"filters\" for command save: an extension must be a non-empty name without \"/\""},
      {"save", {{"defaultPath", "reports/q1.pdf"}},
       "Invalid argument \"defaultPath\" for command save: expected an absolute path or a file name"},
      {"save", {{"defaultPath", std::string("/tmp/a\0b", 8)}}, "Invalid argument \"defaultPath\" for command save: contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    // Compared as a string_view because `==` on two `const char*` would compare addresses.
    Status status = std::string_view(c.command) == "message"
                        ? error_of(message_dialog_args(c.args, "main"))
                        : error_of(file_dialog_args(c.command, c.args, "main", &is_dir_stub));
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
  }
}

// Dialogs answered by the test, every request kept.
struct ScriptedDialogs {
  // Held by both scripts while they record and answer, and by a test while it reads the recorded
  // requests.
  std::mutex mutex;
  std::vector<MessageDialog> messages;
  std::vector<FileDialogRequest> files;
  // Used up from the front, one for each message dialog; once the list is empty, further dialogs
  // are answered with false.
  std::vector<bool> message_answers;
  // Shared by all file dialogs, open and save alike, in the order they are asked. An empty
  // element, or a list that has run out, stands for a cancel.
  std::vector<FileDialogEntries> file_answers;
  // Nothing hands this object to the page: constructing it puts the scripts in place. They capture
  // `this`, so the object must stay where it is, which the mutex ensures by ruling out copies and
  // moves. Declared after the mutex and the lists, the scripts are also destroyed before them.
  MessageDialogScript message_script{[this](const MessageDialog& d) {
    std::lock_guard lock(mutex);
    messages.push_back(d);
    // Read before the erase below, which shifts the next answer to the front.
    bool yes = !message_answers.empty() && message_answers.front();
    if (!message_answers.empty()) message_answers.erase(message_answers.begin());
    return yes;
  }};
  FileDialogScript file_script{[this](const FileDialogRequest& r) {
    std::lock_guard lock(mutex);
    files.push_back(r);
    if (file_answers.empty()) return FileDialogEntries{};
    // Moved out first, because the erase destroys or overwrites the front element.
    FileDialogEntries next = std::move(file_answers.front());
    file_answers.erase(file_answers.begin());
    return next;
  }};
};

// Builds an answer in which each path is a success. A failed entry is written with `err(...)` in
// the test itself.
FileDialogEntries entries(std::initializer_list<const char*> paths) {
  FileDialogEntries out;
  for (const char* p : paths) out.emplace_back(std::string(p));
  return out;
}

using DialogPage = DesktopPluginPage;

// The answers are matched to calls by order alone, so the lists below must follow the order of the
// awaits in the page's script.
TEST_F(DialogPage, CommandsAnswerWhatTheUserChoseAndNullWhenCancelled) {
  ScriptedDialogs dialogs;
  dialogs.message_answers = {true, false};
  // Six answers for six file dialogs: many, one, cancelled, saved, saveCancelled and notLocal. The
  // `{}` ones are the two cancels.
  dialogs.file_answers = {entries({"/srv/a.txt", "/srv/b.txt"}), entries({"/srv/only.txt"}), {},
                          entries({"/srv/out.csv"}), {}, {err(std::string("Not a local file: sftp://h/x"))}};
  // Each await ends before the next property is evaluated, so the dialogs open one after another
  // in the order written.
  Json out = run(R"JS(
    return {
      confirm: await D.invoke("plugin:dialog|message", { message: "Delete 3 files?", title: "Confirm", kind: "warning", buttons: ["Delete", "Keep"] }),
      info: await D.invoke("plugin:dialog|message", { message: "Done" }),
      many: await D.invoke("plugin:dialog|open", { multiple: true, filters: [{ name: "Text", extensions: ["txt"] }] }),
      one: await D.invoke("plugin:dialog|open", { directory: false }),
      cancelled: await D.invoke("plugin:dialog|open", { directory: true }),
      saved: await D.invoke("plugin:dialog|save", { defaultPath: "export.csv" }),
      saveCancelled: await D.invoke("plugin:dialog|save", {}),
      notLocal: await settle(D.invoke("plugin:dialog|open", {})),
      badArgs: await settle(D.invoke("plugin:dialog|message", { message: 1 })),
      unknown: await settle(D.invoke("plugin:dialog|ask", { message: "m" })),
    };
  )JS");
  EXPECT_EQ(out["confirm"], true);
  EXPECT_EQ(out["info"], false);
  // With `multiple` the page gets an array; without it, as in the next check, a single path comes
  // back as a plain string.
  EXPECT_EQ(out["many"], Json::array({"/srv/a.txt", "/srv/b.txt"}));
  EXPECT_EQ(out["one"], "/srv/only.txt");
  EXPECT_EQ(out["cancelled"], nullptr);
  EXPECT_EQ(out["saved"], "/srv/out.csv");
  EXPECT_EQ(out["saveCancelled"], nullptr);
  // An entry that holds an error rejects the whole call instead of counting as a cancel.
  EXPECT_EQ(out["notLocal"], (Json{{"err", "Not a local file: sftp://h/x"}}));
  EXPECT_EQ(out["badArgs"], (Json{{"err", "Invalid argument \"message\" for command message: expected a string, found integer"}}));
  EXPECT_EQ(out["unknown"], (Json{{"err", "Command ask not found"}}));

  std::lock_guard lock(dialogs.mutex);
  // Two requests for three `message` calls: the one with a number as its message was refused
  // before it reached a dialog.
  ASSERT_EQ(dialogs.messages.size(), 2u);
  // The page did not send `main`; it is the label of the calling window.
  EXPECT_EQ(dialogs.messages[0], (MessageDialog{"Confirm", MessageDialogKind::Warning, "Delete 3 files?", {"Delete", "Keep"}, "main"}));
  // What the page leaves out becomes an empty title, the info kind and no buttons.
  EXPECT_EQ(dialogs.messages[1], (MessageDialog{"", MessageDialogKind::Info, "Done", {}, "main"}));
  ASSERT_EQ(dialogs.files.size(), 6u);
  EXPECT_EQ(dialogs.files[0].parent_label, "main");
  EXPECT_EQ(dialogs.files[0].filters, (std::vector<FileDialogFilter>{{"Text", {"*.txt"}}}));
  // Index 2 is the cancelled call: a request is recorded even when its answer is a cancel.
  EXPECT_EQ(dialogs.files[2].kind, FileDialogRequest::Kind::OpenFolders);
  EXPECT_EQ(dialogs.files[3].kind, FileDialogRequest::Kind::SaveFile);
  EXPECT_EQ(dialogs.files[3].proposed_name, "export.csv");
}

TEST_F(DialogPage, APathPickedInTheDialogGrantsNoRead) {
  // The file really exists, so the refused read cannot be put down to a missing file.
  const auto picked = dir.path() / "secret.txt";
  std::ofstream(picked) << "secret";
  ScriptedDialogs dialogs;
  dialogs.file_answers = {entries({picked.c_str()})};
  Json out = run(R"JS(
    const path = await D.invoke("plugin:dialog|open", {});
    return { path, read: await settle(D.invoke("read_local_file", { path })) };
  )JS");
  EXPECT_EQ(out["path"], picked.string());
  EXPECT_EQ(out["read"], (Json{{"err", "Select this file in the Desktop picker first"}}));
}

// Either picker's pick lets the page read that file as an image, and nothing
// else: a file beside it stays out of reach.
TEST_F(DialogPage, EitherPickerLetsThePageReadThePickedFileAsAnImage) {
  // One red pixel.
  auto png = base64_decode("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==");
  ASSERT_TRUE(png);
  // All three files hold the same bytes, so the one refusal below can come from nothing but the
  // missing pick.
  for (const char* name : {"by-local-picker.png", "by-dialog.png", "beside.png"})
    std::ofstream(dir.path() / name, std::ios::binary) << *png;
  ScriptedDialogs dialogs;
  // The first answer goes to `pick_local_files` and the second to the dialog plugin, as both take
  // from this list. The temporary paths behind the `c_str()` calls last until the end of the
  // statement, and `entries` has copied the text by then.
  dialogs.file_answers = {entries({(dir.path() / "by-local-picker.png").c_str()}),
                          entries({(dir.path() / "by-dialog.png").c_str()})};
  // `from_path` yields a resource id that `rgba` turns into pixels; when it fails, the settled
  // error object is returned in place of the pixels.
  Json out = run(R"JS(
    const [local] = await D.invoke("pick_local_files");
    const picked = await D.invoke("plugin:dialog|open", {});
    const read = async path => {
      const got = await settle(D.invoke("plugin:image|from_path", { path }));
      return "ok" in got ? await D.invoke("plugin:image|rgba", { rid: got.ok }) : got;
    };
    return [await read(local), await read(picked), await read(local.replace("by-local-picker", "beside"))];
  )JS");
  EXPECT_EQ(out, (Json{"/wAA/w==", "/wAA/w==", {{"err", "this file was not picked in a file dialog of the program"}}}));
}

// Walks the toplevel windows of this process and returns the last visible match, or null. The
// result is borrowed: the window belongs to GTK and may go away as soon as the dialog closes.
GtkWindow* visible_message_dialog() {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WINDOW(l->data);
  }
  // Frees the list cells alone; the list holds no references to the windows.
  g_list_free(all);
  return found;
}

// A real dialog, modal to the calling window, answered through the X server
// as a user's keyboard would: xdotool gives it the input focus and presses Return.
TEST_F(DialogPage, ARealMessageDialogAnsweredWithTheKeyboard) {
  auto window = h().open_main(page_url());
  ASSERT_TRUE(window) << window.error();
  // The process id keeps the xdotool search by name from matching a dialog of another test process
  // on the same display.
  const std::string title = "Dialog key " + std::to_string(::getpid());
  // The promise is stored rather than awaited: the evaluation would otherwise not return until the
  // dialog is answered, and the answer comes from further down in this test.
  auto asked = h().eval(*window, "window.answer = window.__DESKTOP__.invoke('plugin:dialog|message', "
                                 "{ message: 'Go on?', title: '" + title + "', buttons: ['Go on', 'Stop'] }); return 1;");
  ASSERT_TRUE(asked) << asked.error();
  GtkWindow* dialog = nullptr;
  ASSERT_TRUE(h().wait_until([&] { return (dialog = visible_message_dialog()) != nullptr; }));
  EXPECT_EQ(gtk_window_get_transient_for(dialog), native_of(*window)->native_window());
  EXPECT_TRUE(gtk_window_get_modal(dialog));

  // Runs on its own thread because g_spawn_sync blocks until xdotool ends, while the dialog needs
  // this thread to handle the key. `std::launch::async` matters: a deferred task would never
  // report ready to the poll below.
  auto pressed = std::async(std::launch::async, [title] {
    // The first `--sync` waits for the window to be found and the second for it to have the focus,
    // so the key cannot be sent too early. `timeout` ends the whole command after 20 seconds if
    // either wait hangs.
    const char* argv[] = {"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name", title.c_str(),
                          "windowfocus", "--sync", "key", "Return", nullptr};
    gint status = -1;
    bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                            nullptr, &status, nullptr);
    // `ran` just says that the process was started; the status check also catches a failing
    // xdotool or an expired timeout.
    return ran && g_spawn_check_wait_status(status, nullptr);
  });
  // Polls instead of calling `get()` at once, which would block this thread with the dialog still
  // waiting for its key.
  ASSERT_TRUE(h().wait_until([&] { return pressed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  EXPECT_TRUE(pressed.get());
  auto answer = h().eval(*window, "return await window.answer;");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, true);  // Return presses the first button, the default
  EXPECT_TRUE(h().wait_until([] { return visible_message_dialog() == nullptr; }));
}

// The same walk for file choosers, with the same borrowed result and null when none is visible.
GtkFileChooser* visible_chooser() {
  GtkFileChooser* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_FILE_CHOOSER(l->data);
  }
  g_list_free(all);
  return found;
}

// The page's dialog goes with the page: a reload closes it, as a cancel, and
// the new page may ask at once. While one is open, the window takes no other.
TEST_F(DialogPage, APageHasOneDialogAtATimeAndItsReloadClosesIt) {
  auto window = h().open_main(page_url());
  ASSERT_TRUE(window) << window.error();
  auto reload = [&] {
    // Counted before the navigation, so the wait ends with this load and not with an earlier one.
    // A failed ASSERT in here leaves the lambda, not the test.
    const auto loads = h().finished_loads("main");
    ASSERT_TRUE(window->navigate(page_url()));
    ASSERT_TRUE(h().wait_until([&] { return h().finished_loads("main") > loads; }));
  };
  // Returns a value, so it uses EXPECT: the ASSERT macros need a function that returns void. After
  // a failure it yields a null Json, and the test goes on.
  auto eval = [&](const std::string& body) {
    auto result = h().eval(*window, "const D = window.__DESKTOP__;\n"
                                    "const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));\n" + body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : Json();
  };

  eval("window.answer = D.invoke('plugin:dialog|message', { message: 'First' }); return 1;");
  GtkWindow* first = nullptr;
  ASSERT_TRUE(h().wait_until([&] { return (first = visible_message_dialog()) != nullptr; }));
  // One open message dialog blocks file dialogs as well as another message, so the same refusal is
  // expected three times.
  const Json refused = {{"err", kDialogAlreadyOpenError}};
  // The calls settle with the refusal at once, so awaiting them is possible while the first dialog
  // is still open.
  EXPECT_EQ(eval(R"JS(return [await settle(D.invoke("plugin:dialog|message", { message: "Second" })),
                              await settle(D.invoke("plugin:dialog|open", {})),
                              await settle(D.invoke("plugin:dialog|save", {}))];)JS"),
            (Json{refused, refused, refused}));

  // The stored promise goes away with the old page, so the closing of the dialog is checked on the
  // GTK side instead.
  reload();
  EXPECT_TRUE(h().wait_until([] { return visible_message_dialog() == nullptr; }));

  // The real chooser goes the same way.
  eval("window.answer = D.invoke('plugin:dialog|open', {}); return 1;");
  // That a chooser appears at all also shows that the reload released the window: a dialog still
  // counted as open would have had this call refused.
  ASSERT_TRUE(h().wait_until([] { return visible_chooser() != nullptr; }));
  reload();
  EXPECT_TRUE(h().wait_until([] { return visible_chooser() == nullptr; }));

  // A dialog the user answers frees the window for the next one.
  eval("window.answer = D.invoke('plugin:dialog|message', { message: 'Third', buttons: ['Yes', 'No'] }); return 1;");
  GtkWindow* third = nullptr;
  ASSERT_TRUE(h().wait_until([&] { return (third = visible_message_dialog()) != nullptr; }));
  // Answers from code without going through the X server. The Yes response stands for the first of
  // the two labels, so the page gets true.
  gtk_dialog_response(GTK_DIALOG(third), GTK_RESPONSE_YES);
  EXPECT_EQ(eval("return await window.answer;"), true);
  // This call is accepted with no reload in between, so the answer alone has freed the window.
  eval("window.answer = D.invoke('plugin:dialog|message', { message: 'Fourth' }); return 1;");
  GtkWindow* fourth = nullptr;
  ASSERT_TRUE(h().wait_until([&] { return (fourth = visible_message_dialog()) != nullptr; }));
  // A dialog without labels of its own is confirmed with the OK response, which also reaches the
  // page as true.
  gtk_dialog_response(GTK_DIALOG(fourth), GTK_RESPONSE_OK);
  EXPECT_EQ(eval("return await window.answer;"), true);
}


// The real chooser shows what the page asked for: folders, its title, its
// filters and start folder, modal to the calling window.
TEST_F(DialogPage, TheRealChooserAsThePageAskedForIt) {
  auto window = h().open_main(page_url());
  ASSERT_TRUE(window) << window.error();
  // Built as Json and pasted into the script through `dump()`, so the quoting of the folder's path
  // is taken care of.
  Json args = {{"title", "Pick a project"}, {"directory", true}, {"defaultPath", dir.path().string()},
               {"filters", {{{"name", "Sources"}, {"extensions", {"cpp", "hpp"}}}}}};
  auto asked = h().eval(*window, "window.answer = window.__DESKTOP__.invoke('plugin:dialog|open', " + args.dump() +
                                     "); return 1;");
  ASSERT_TRUE(asked) << asked.error();
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(h().wait_until([&] { return (chooser = visible_chooser()) != nullptr; }));
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), native_of(*window)->native_window());
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Pick a project");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // The page did not mention `multiple`, and leaving it out means a single choice.
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
  GSList* filters = gtk_file_chooser_list_filters(chooser);
  // Has to stop the test on a mismatch, because an empty list is a null pointer and
  // `filters->data` below would dereference it.
  ASSERT_EQ(g_slist_length(filters), 1u);
  EXPECT_STREQ(gtk_file_filter_get_name(GTK_FILE_FILTER(filters->data)), "Sources");
  // The caller owns the list but not the filters in it, which stay with the chooser.
  g_slist_free(filters);
  // The chooser takes on its folder asynchronously and may report null until then, hence the wait.
  // Each call returns a new string that must be freed.
  EXPECT_TRUE(h().wait_until([&] {
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    bool there = folder && dir.path() == folder;
    g_free(folder);
    return there;
  }));
  // Closes the chooser as a user's cancel would; the stored promise then resolves with null rather
  // than being rejected.
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  auto answer = h().eval(*window, "return await window.answer;");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, nullptr);
}

}  // namespace
}  // namespace vaxo
