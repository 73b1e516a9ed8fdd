// The local-file commands driven from a real page in a real window, through
// the page bridge, the access table and the dispatcher, with scripted file
// dialogs; and the real GTK file choosers, modal to the calling window.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "bridge/files/downloads_folder.hpp"
#include "bridge/files/local_files.hpp"
#include "config/access_table.hpp"
#include "fixtures/http_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
#include "framework/host/file_dialog.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/plugins/opener.hpp"
#include "platform/folders.hpp"
#include "shell/agent/dispatch.hpp"
// This program opens the real file chooser; its full-unwind setting is defined
// once, in dialog_plugin_window_test.cpp.

namespace vaxo {
namespace {

namespace fs = std::filesystem;

// Reads in binary so that bytes compare unchanged. A file that cannot be opened gives an empty
// string.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Dialog requests seen, answered from a queue of scripted answers.
class DialogScript {
 public:
  // Installs a handler that records each request and takes the oldest answer. With the queue empty
  // it returns no entries, which the commands treat as a cancelled dialog; a test scripts a
  // cancellation by queueing nothing.
  DialogScript()
      : script_([this](const FileDialogRequest& request) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          if (answers_.empty()) return FileDialogEntries{};
          FileDialogEntries next = std::move(answers_.front());
          answers_.erase(answers_.begin());
          return next;
        }) {}
  // Queues the answer to one dialog, not to one file: several paths stand for a multiple
  // selection.
  void answer(std::vector<std::string> paths) {
    std::lock_guard lock(mutex_);
    FileDialogEntries entries;
    for (auto& p : paths) entries.emplace_back(std::move(p));
    answers_.push_back(std::move(entries));
  }
  // Returns a copy, so the caller can inspect it without holding the lock.
  std::vector<FileDialogRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  std::vector<FileDialogRequest> requests_;
  std::vector<FileDialogEntries> answers_;
  // Declared last because its handler uses the members above: it is created after them and
  // destroyed before them.
  FileDialogScript script_;
};

// Fixture for tests that call commands from a loaded page. The harness comes from a static
// accessor and outlives a single test, so it is reset on both sides of each one.
class LocalFilesPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping leaves `SetUp` here, and the test body does not run. `TearDown` still does, which
    // is why it checks for a display again before touching the harness.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    h().reset();
    // The app may already have this state from an earlier test, so it is added just when missing.
    if (!h().app().try_state<SelectedLocalFiles>()) h().app().manage(std::make_shared<SelectedLocalFiles>());
    h().set_invoke(invoke_handler);
    // Joins the access table to the harness: a refusal becomes the error the page receives, and an
    // empty status lets the call through.
    h().set_admission([](std::string_view label, std::string_view key, std::string_view url) -> Status {
      Admission admission = admit_ipc_call(label, key, url);
      if (admission.refusal) return err(*admission.refusal);
      return {};
    });
    server.set_page("/app.html", "<!doctype html><meta charset=utf-8><body>app</body>");
  }
  void TearDown() override {
    if (std::getenv("DISPLAY")) h().reset();
  }
  static WebviewHarness& h() { return WebviewHarness::get(); }

  // Opens the main window on the given host and runs `body` there, which must return its result.
  // `settle` turns a rejected promise into `{err: ...}`, so that one refused call does not end the
  // whole script. Failures are recorded with `EXPECT_TRUE` because the fatal assertions need a
  // function returning void; the caller then gets a null value.
  Json run(const std::string& host, const std::string& body) {
    auto window = h().open_main(server.url("/app.html", host));
    EXPECT_TRUE(window) << (window ? "" : window.error());
    if (!window) return Json();
    auto result = h().eval(*window, "const D = window.__DESKTOP__;\n"
                                    "const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));\n" + body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : Json();
  }

  test::HttpServer server{test::not_found_answer()};
  TempDir dir;
};

// The answers are used in the order of the page's dialogs: the pick, the text save, the binary
// save. The fourth dialog, for "x.txt", finds the queue empty and is therefore cancelled.
TEST_F(LocalFilesPage, APagePicksReadsAndSavesThroughTheDialogs) {
  const fs::path picked = dir.path() / "notes.md";
  std::ofstream(picked) << "# notes \xE2\x9C\x93";
  // Exists in the same folder, so the refusal to read it comes from its not having been picked.
  std::ofstream(dir.path() / "other.txt") << "not picked";
  DialogScript dialogs;
  dialogs.answer({picked.string()});
  dialogs.answer({(dir.path() / "saved.txt").string()});
  dialogs.answer({(dir.path() / "saved.bin").string()});

  Json out = run("localhost", R"JS(
    const picked = await D.invoke("pick_local_files");
    const full = await D.invoke("read_local_file", { path: picked[0] });
    return {
      picked,
      full,
      keys: Object.keys(full),
      preview: await D.invoke("read_local_preview_file", { path: picked[0] }),
      metadata: await D.invoke("get_local_file_metadata", { path: picked[0] }),
      notPicked: await settle(D.invoke("read_local_file", { path: picked[0].replace("notes.md", "other.txt") })),
      noPath: await settle(D.invoke("get_local_file_metadata", {})),
      saved: await D.invoke("save_file_with_dialog", { filename: "drafts/report.txt", content: "saved \u00e9" }),
      savedBinary: await D.invoke("save_binary_file_with_dialog", { filename: "copy.md", contentBase64: full.base64 }),
      cancelled: await D.invoke("save_file_with_dialog", { filename: "x.txt", content: "never" }),
      badBase64: await settle(D.invoke("save_binary_file_with_dialog", { filename: "x", contentBase64: "%%" })),
    };
  )JS");
  EXPECT_EQ(out["picked"], Json::array({picked.string()}));
  // `Object.keys` keeps insertion order, so this fixes the order of the fields as well as their
  // names.
  EXPECT_EQ(out["keys"], Json::array({"path", "name", "mediaType", "size", "lastModified", "base64"}));
  // The check mark is three bytes in UTF-8, which makes 8 + 3 = 11 bytes and 16 characters of
  // base64 with one "=" of padding.
  EXPECT_EQ(out["full"]["base64"], "IyBub3RlcyDinJM=");
  EXPECT_EQ(out["full"]["mediaType"], "text/markdown");
  // For a small file the preview is the complete content.
  EXPECT_EQ(out["preview"], out["full"]);
  Json without_content = out["full"];
  without_content.erase("base64");
  EXPECT_EQ(out["metadata"], without_content);
  EXPECT_EQ(out["notPicked"], (Json{{"err", "Select this file in the Desktop picker first"}}));
  EXPECT_EQ(out["noPath"],
            (Json{{"err", "Command get_local_file_metadata is missing the required argument \"path\""}}));
  EXPECT_EQ(out["saved"], (dir.path() / "saved.txt").string());
  EXPECT_EQ(file_bytes(dir.path() / "saved.txt"), "saved \xC3\xA9");
  EXPECT_EQ(out["savedBinary"], (dir.path() / "saved.bin").string());
  // The base64 from the read goes back through the binary save, so equal bytes check both
  // directions.
  EXPECT_EQ(file_bytes(dir.path() / "saved.bin"), file_bytes(picked));
  // Cancelling a save resolves with null; it is not an error.
  EXPECT_EQ(out["cancelled"], nullptr);
  EXPECT_EQ(out["badBase64"], (Json{{"err", "Invalid report encoding"}}));

  auto requests = dialogs.requests();
  // Five calls could open a dialog but four did: the invalid base64 is refused before the user is
  // asked for a place.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].kind, FileDialogRequest::Kind::OpenFiles);
  EXPECT_EQ(requests[0].parent_label, "main");
  EXPECT_EQ(requests[1].kind, FileDialogRequest::Kind::SaveFile);
  // The page proposed "drafts/report.txt"; just the last part reaches the dialog.
  EXPECT_EQ(requests[1].proposed_name, "report.txt");
  EXPECT_EQ(requests[2].proposed_name, "copy.md");
}

TEST_F(LocalFilesPage, AttachmentsAndTheDownloadsFolderFromAPage) {
  const char* saved_data_home = std::getenv("XDG_DATA_HOME");
  // Copied at once, because changing the variable may invalidate the pointer `getenv` returned.
  // After this the pointer serves just to tell "unset" from "set".
  std::string saved = saved_data_home ? saved_data_home : "";
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  // The folder is opened only when it exists; a machine without one gets it
  // for the length of the test.
  ASSERT_TRUE(downloads_folder().has_value());
  // True just when a folder was created here, so a downloads folder that was there before is not
  // removed.
  const bool made_downloads = fs::create_directories(*downloads_folder());
  struct RemoveMade {
    bool made;
    fs::path folder;
    // A destructor, so that it also runs when an assertion ends the test early. `remove` deletes
    // an empty folder and leaves one with content alone, and the error code keeps the destructor
    // from throwing.
    ~RemoveMade() {
      std::error_code ignored;
      if (made) fs::remove(folder, ignored);
    }
  } remove_made{made_downloads, *downloads_folder()};
  std::vector<std::string> opened;
  std::mutex opened_mutex;
  // Records the address instead of starting a desktop program.
  OpenerOverride opener([&](const std::string& uri) -> Status {
    std::lock_guard lock(opened_mutex);
    opened.push_back(uri);
    return {};
  });
  Json out = run("localhost", R"JS(
    const args = { attachmentId: "../paste 1", fileName: "clip.txt" };
    return {
      written: await D.invoke("write_generated_text_attachment", { ...args, content: "pasted" }),
      read: await D.invoke("read_generated_text_attachment", args),
      removed: await D.invoke("remove_generated_text_attachment", args),
      readAgain: await settle(D.invoke("read_generated_text_attachment", args)),
      noContent: await settle(D.invoke("write_generated_text_attachment", args)),
      downloads: await D.invoke("open_downloads_folder"),
    };
  )JS");
  // Put back as soon as the page has finished. A variable that was unset is removed again, as an
  // empty value would be a different state.
  if (saved_data_home) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else ::unsetenv("XDG_DATA_HOME");
  // The id "../paste 1" has become the single folder name "_paste_1", so it neither climbs out of
  // the attachments folder nor adds a level.
  const fs::path file = dir.path() / kBundleIdentifier / "generated-text-attachments" / "_paste_1" / "clip.txt";
  EXPECT_EQ(out["written"]["path"], file.string());
  EXPECT_EQ(out["read"]["content"], "pasted");
  EXPECT_EQ(out["removed"], nullptr);
  // Checked on disk as well as through the page, whose second read has to fail because the file is
  // missing.
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(out["readAgain"], (Json{{"err", "Metadata error: No such file or directory (os error 2)"}}));
  EXPECT_EQ(out["noContent"],
            (Json{{"err", "Command write_generated_text_attachment is missing the required argument \"content\""}}));
  EXPECT_EQ(out["downloads"], nullptr);
  std::lock_guard lock(opened_mutex);
  ASSERT_TRUE(downloads_folder().has_value());
  // Exactly one opening, with the folder given as a file URI and not as a plain path.
  EXPECT_EQ(opened, std::vector<std::string>{file_uri_of(*downloads_folder())});
}

TEST_F(LocalFilesPage, ARefusedOriginGetsNothing) {
  std::ofstream(dir.path() / "a.txt") << "a";
  DialogScript dialogs;
  // An answer stands ready, so a pick that got past the access table would succeed and show up in
  // the results.
  dialogs.answer({(dir.path() / "a.txt").string()});
  Json out = run("127.0.0.1", R"JS(
    return {
      pick: await settle(D.invoke("pick_local_files")),
      save: await settle(D.invoke("save_file_with_dialog", { filename: "x.txt", content: "x" })),
      write: await settle(D.invoke("write_generated_text_attachment", { attachmentId: "a", fileName: "b", content: "c" })),
    };
  )JS");
  EXPECT_EQ(out["pick"], (Json{{"err", "Command pick_local_files not allowed by ACL"}}));
  EXPECT_EQ(out["save"], (Json{{"err", "Command save_file_with_dialog not allowed by ACL"}}));
  EXPECT_EQ(out["write"], (Json{{"err", "Command write_generated_text_attachment not allowed by ACL"}}));
  // No dialog was requested: the refusal comes before the command runs, not after the user has
  // chosen.
  EXPECT_TRUE(dialogs.requests().empty());
}

// The main loop's longest pause while `run` goes on: a timer every 5 ms
// notes the gaps between its turns.
class MainLoopPauses {
 public:
  // Counting starts at construction, so a block before the first tick is noticed too. Create it on
  // the thread that runs the main loop, as `tick()` changes its members without a lock.
  MainLoopPauses() : last_(std::chrono::steady_clock::now()) {
    source_ = g_timeout_add(5, [](gpointer self) -> gboolean {
      static_cast<MainLoopPauses*>(self)->tick();
      return G_SOURCE_CONTINUE;
    }, this);
  }
  // The timer holds a pointer to this object and would go on using it if it were not removed.
  ~MainLoopPauses() { g_source_remove(source_); }
  std::chrono::milliseconds longest() const { return longest_; }

 private:
  // Measures from one turn to the next, so a gap includes the timer's own 5 ms. A pause is noted
  // when the loop turns again, not while it still lasts.
  void tick() {
    auto now = std::chrono::steady_clock::now();
    longest_ = std::max(longest_, std::chrono::duration_cast<std::chrono::milliseconds>(now - last_));
    last_ = now;
  }
  guint source_ = 0;
  std::chrono::steady_clock::time_point last_;
  std::chrono::milliseconds longest_{0};
};

// What this thread has passed through read(2) and its kin, as the kernel
// counts it per thread; none when the kernel keeps no such count.
std::optional<std::uint64_t> bytes_read_by_this_thread() {
  // The file holds one "name: number" pair per line, which the loop reads as a word and an
  // integer. `rchar` also counts reads served from the page cache, so a cached file does not go
  // unnoticed. If the file cannot be opened, the loop ends at once and the result is empty.
  std::ifstream io("/proc/thread-self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// A large picked file is read and previewed while the window stays
// responsive: the page gets it whole, the main thread reads none of it, and
// the main loop never stops for a large part of the time the reads take.
TEST_F(LocalFilesPage, ALargePickedFileIsReadWithoutHoldingTheWindow) {
  constexpr std::uintmax_t kBigFileBytes = 64u << 20;
  const fs::path big = dir.path() / "big.bin";
  std::ofstream(big).close();
  // Growing an empty file gives 64 MiB of zeros without the test having to write them.
  fs::resize_file(big, kBigFileBytes);
  const fs::path preview = dir.path() / "preview.bin";
  std::ofstream(preview).close();
  fs::resize_file(preview, 10u << 20);
  DialogScript dialogs;
  // One answer with two paths, since the page opens a single picker and then uses `picked[0]` and
  // `picked[1]`.
  dialogs.answer({big.string(), preview.string()});
  auto window = h().open_main(server.url("/app.html", "localhost"));
  ASSERT_TRUE(window) << window.error();
  // Taken on the main thread, which also runs the evaluation below; the count belongs to the
  // calling thread, so both readings must be made here.
  const auto read_before = bytes_read_by_this_thread();
  ASSERT_TRUE(read_before) << "no per-thread I/O count in /proc/thread-self/io";
  MainLoopPauses pauses;
  const auto start = std::chrono::steady_clock::now();
  // Calls the harness directly instead of `run()`, to allow 120 s for the large transfer; the
  // script therefore defines `D` itself.
  auto result = h().eval(*window, R"JS(
    const D = window.__DESKTOP__;
    const picked = await D.invoke("pick_local_files");
    const full = await D.invoke("read_local_file", { path: picked[0] });
    const preview = await D.invoke("read_local_preview_file", { path: picked[1] });
    return [full.size, full.base64.length, preview.size, preview.base64.length];
  )JS", std::chrono::seconds(120));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result) << result.error();
  // Base64 turns every 3 bytes, the last group rounded up, into 4 characters: 67108864 bytes give
  // 22369622 groups and 89478488 characters, and the 10 MiB preview gives 13981016. Full lengths
  // show that neither file was cut short.
  EXPECT_EQ(*result, (Json{kBigFileBytes, (kBigFileBytes + 2) / 3 * 4, 10u << 20, ((10u << 20) + 2) / 3 * 4}));
  const std::uint64_t read_here = *bytes_read_by_this_thread() - *read_before;
  // A read on the main thread would count the whole file here, and hold the
  // loop for most of the time the page waits; neither depends on how busy the
  // machine is.
  EXPECT_LT(read_here, kBigFileBytes / 16);
  // Relative to the time taken, so a slow machine stretches both sides.
  EXPECT_LT(pauses.longest(), took / 4);
}

// The real choosers: built on the main thread, modal to the calling window,
// while the asking thread waits.
class RealFileDialogs : public LocalFilesPage {
 protected:
  // Runs `fn` on a thread of its own; the main thread keeps iterating.
  template <class F>
  static auto asking_thread(F fn) {
    using T = decltype(fn());
    // Held by a shared pointer because the thread's lambda is not mutable and could not set a
    // promise stored in it directly. The thread is detached, and the future of a plain promise
    // does not block when destroyed, so a test that fails early can leave while the thread still
    // waits.
    auto promise = std::make_shared<std::promise<T>>();
    auto answer = promise->get_future();
    std::thread([promise, fn = std::move(fn)] { promise->set_value(fn()); }).detach();
    return answer;
  }
  // A failed test leaves no chooser open behind it (its thread would wait forever).
  void TearDown() override {
    if (std::getenv("DISPLAY")) {
      // Cancels open choosers one after another. The wait keeps the main loop turning until this
      // one is gone, for at most 5 s, and its answer releases the asking thread.
      while (GtkWindow* open = chooser_window()) {
        gtk_dialog_response(GTK_DIALOG(open), GTK_RESPONSE_CANCEL);
        h().wait_until([open] { return chooser_window() != open; }, std::chrono::seconds(5));
      }
    }
    // Last, so that the harness is reset after the choosers have been told to close.
    LocalFilesPage::TearDown();
  }
  // The file chooser window GTK shows (without a portal, GTK's own dialog).
  static GtkWindow* chooser_window() {
    // Looks through the program's top-level windows for a visible file chooser and gives null when
    // there is none. Hidden dialogs are passed over, so one that is merely closing does not count
    // as open.
    GtkWindow* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found = GTK_WINDOW(w->data);
      }
    }
    // Frees the list itself; the windows in it belong to GTK.
    g_list_free(windows);
    return found;
  }
};

TEST_F(RealFileDialogs, SaveAndOpenAreModalToTheCallingWindowAndAnswerTheWaitingThread) {
  auto window = h().open_main(server.url("/app.html", "localhost"));
  ASSERT_TRUE(window) << window.error();
  GtkWindow* main_window = native_of(*window)->native_window();

  // The call blocks until the user answers, and the answer needs the main loop, so it cannot be
  // made on this thread.
  auto save = asking_thread([app = h().app()] { return choose_file_to_save(app, "main", "report.txt"); });
  // Waiting through the harness keeps the main loop turning, which the asking thread's dialog
  // needs in order to appear.
  ASSERT_TRUE(h().wait_until([] { return chooser_window() != nullptr; }));
  GtkWindow* dialog = chooser_window();
  EXPECT_EQ(gtk_window_get_transient_for(dialog), main_window);
  EXPECT_TRUE(gtk_window_get_modal(dialog));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Untitled by the caller, the chooser still says what it is for (never the executable's name).
  EXPECT_STREQ(gtk_window_get_title(dialog), "Save As");
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SAVE);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
  char* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "report.txt");
  // GTK returns a newly allocated string that the caller has to free.
  g_free(name);
  gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
  // The folder loads asynchronously; the chooser accepts once it is there.
  ASSERT_TRUE(h().wait_until([&] {
    // Null until the chooser has a folder, hence the check before comparing; `g_free` accepts
    // null.
    char* folder = gtk_file_chooser_get_current_folder(chooser);
    bool there = folder && dir.path() == folder;
    g_free(folder);
    return there;
  }));
  // Stands in for pressing the accept button.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  // Polls with a zero wait while the loop turns. Calling `get()` first could block the very thread
  // that has to deliver the answer.
  ASSERT_TRUE(h().wait_until([&] { return save.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  auto chosen = save.get();
  ASSERT_TRUE(chosen.has_value());
  ASSERT_TRUE(chosen->ok()) << chosen->error();
  // The answer is an optional around a result; the checks above open each layer, and the two stars
  // reach the path through both. It is the folder set here joined with the proposed name.
  EXPECT_EQ(**chosen, (dir.path() / "report.txt").string());

  // The first chooser has already answered, so the next one found is the open dialog.
  auto open = asking_thread([app = h().app()] { return choose_files_to_open(app, "main"); });
  ASSERT_TRUE(h().wait_until([] { return chooser_window() != nullptr; }));
  dialog = chooser_window();
  EXPECT_EQ(gtk_window_get_transient_for(dialog), main_window);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(dialog)));
  EXPECT_STREQ(gtk_window_get_title(dialog), "Open");
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(h().wait_until([&] { return open.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  // Cancelling the open dialog gives an empty list, and the waiting thread still gets its answer.
  EXPECT_TRUE(open.get().empty());
}

}  // namespace
}  // namespace vaxo
