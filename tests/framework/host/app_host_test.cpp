// The application core on a host of the test's own: no GTK, no display. The
// core reaches windows, dialogs and the loop only through AppHost, so an App
// built on this stand-in behaves as the program's does.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fixtures/temp_dir.hpp"
#include "fixtures/test_admission.hpp"
#include "framework/host/app.hpp"
#include "framework/host/app_host.hpp"
#include "framework/host/file_dialog.hpp"
#include "framework/host/message_dialog.hpp"
#include "framework/ipc/outbox.hpp"

namespace vaxo {
namespace {

// A window with no toolkit behind it. Label, URL and outbox are fixed at construction, and the
// calls that would act on a real window do nothing.
class StandInWindow final : public WindowHost {
 public:
  // The outbox gets default limits and a flush callback that does nothing, so nothing drains it by
  // itself: a test has to take its scripts by hand.
  StandInWindow(std::string label, std::optional<std::string> url)
      : label_(std::move(label)), url_(std::move(url)),
        outbox_(std::make_shared<Outbox>(ChannelLimits{}, [] {}, "token-1")) {}
  const std::string& label() const override { return label_; }
  bool is_main() const override { return label_ == "main"; }
  bool alive() const override { return true; }
  std::optional<std::string> committed_url() const override { return url_; }
  const std::shared_ptr<Outbox>& outbox() const override { return outbox_; }
  void navigate(const std::string&) override {}
  void show() override {}
  void unminimize() override {}
  void present(const std::string&) override {}
  bool focused() const override { return false; }

 private:
  std::string label_;
  std::optional<std::string> url_;
  std::shared_ptr<Outbox> outbox_;
};

// Owned by the test and shared by reference with the provider and the host, so their steps land in
// one list and stay readable after a failed build. It must outlive the App, so the tests declare
// it first.
struct StandInRecord {
  std::vector<std::string> calls;  // the provider's and host's steps, in order
  // Any other value, the empty default included, lets both steps succeed.
  std::string fail_at;             // "prepare" or "init": that step fails
  std::vector<FileDialogRequest> file_requests;
  // Returned by choose_paths whatever the request was, so a test sets it before each dialog.
  FileDialogEntries file_answer;
  int message_dialogs = 0;
};

class StandInHost final : public AppHost {
 public:
  // The main window exists from construction on, before init has run.
  explicit StandInHost(StandInRecord& record) : record_(record) {
    windows_.push_back(std::make_shared<StandInWindow>("main", "https://app.example/"));
  }
  // The step is recorded before it can fail, so a refused init still shows in the calls.
  Status init() override {
    record_.calls.push_back("init");
    if (record_.fail_at == "init") return err("init refused");
    return {};
  }
  // Labels are compared exactly, and an unknown one gives null.
  std::shared_ptr<WindowHost> window_host(std::string_view label) const override {
    for (auto& w : windows_)
      if (w->label() == label) return w;
    return nullptr;
  }
  std::vector<std::shared_ptr<WindowHost>> window_hosts() const override { return windows_; }
  // Refusing keeps the constructor's window the only one, which the window count in the tests
  // relies on.
  Result<std::shared_ptr<WindowHost>> open_window_host(WindowOptions) override { return err("not here"); }
  Status start(std::function<void(App&, const RunEvent&)>) override { return {}; }
  void exit_now(int) override {}
  void restart_now() override {}
  // The signature promises not to return, so a test that strays into the loop ends the process
  // here.
  [[noreturn]] void run(std::function<void(App&, const RunEvent&)>) override { std::abort(); }
  FileDialogEntries choose_paths(const FileDialogRequest& request) override {
    record_.file_requests.push_back(request);
    return record_.file_answer;
  }
  // Answers true so that a test can tell this answer from a script that returns false.
  bool show_message_dialog(const MessageDialog&) override {
    ++record_.message_dialogs;
    return true;
  }
  std::unique_ptr<ProgressDialog> open_progress_dialog(const ProgressDialogSpec&, std::function<void()>) override {
    return nullptr;
  }

 private:
  StandInRecord& record_;
  std::vector<std::shared_ptr<WindowHost>> windows_;
};

// Plugins may share a name here; the owner shows which of them the App kept.
class NamedPlugin final : public Plugin {
 public:
  NamedPlugin(std::string name, std::string owner) : name_(std::move(name)), owner_(std::move(owner)) {}
  std::string name() const override { return name_; }
  const std::string& owner() const { return owner_; }

 private:
  std::string name_;
  std::string owner_;
};

// Its methods are const but can still log, because the record is held by reference.
class StandInProvider final : public AppHostProvider {
 public:
  explicit StandInProvider(StandInRecord& record) : record_(record) {}
  Status prepare(const FrameworkConfig&) const override {
    record_.calls.push_back("prepare");
    if (record_.fail_at == "prepare") return err("no toolkit here");
    return {};
  }
  // "menu" collides with the plugin build_on_stand_in registers, while "path" has no rival and
  // must come through untouched.
  std::vector<std::shared_ptr<Plugin>> core_plugins(const AdmissionCheck&) const override {
    record_.calls.push_back("core_plugins");
    return {std::make_shared<NamedPlugin>("menu", "framework"), std::make_shared<NamedPlugin>("path", "framework")};
  }
  // The host writes to the same record, so its "init" follows "create" in one list.
  std::unique_ptr<AppHost> create(AppCore&) const override {
    record_.calls.push_back("create");
    return std::make_unique<StandInHost>(record_);
  }

 private:
  StandInRecord& record_;
};

// The provider is a temporary that is gone once build returns; the host it created keeps a
// reference to the record, not to the provider.
Result<App> build_on_stand_in(StandInRecord& record, AdmissionCheck admission = test_admission_check) {
  AppBuilder builder(std::move(admission));
  builder.plugin(std::make_shared<NamedPlugin>("menu", "program"));
  return builder.build(FrameworkConfig{}, StandInProvider(record));
}

TEST(AppOnHost, BuildStepsAndTheirFailures) {
  struct Case {
    const char* fail_at;
    bool admission;
    const char* error;  // empty: built
    std::vector<std::string> calls;
  };
  // Each row lists the steps up to and including the failing one. A refused prepare leaves just
  // {"prepare"}, and a missing admission check stops the build before prepare, so its list is
  // empty.
  const Case cases[] = {
      {"", true, "", {"prepare", "core_plugins", "create", "init"}},
      {"prepare", true, "no toolkit here", {"prepare"}},
      {"init", true, "init refused", {"prepare", "core_plugins", "create", "init"}},
      {"", false, "the application has no admission check", {}},
  };
  for (const auto& c : cases) {
    StandInRecord record;
    record.fail_at = c.fail_at;
    auto app = build_on_stand_in(record, c.admission ? AdmissionCheck(test_admission_check) : AdmissionCheck());
    // Tests the first character: an empty error text means the build must succeed.
    if (*c.error) {
      ASSERT_FALSE(app) << c.fail_at;
      EXPECT_EQ(app.error(), c.error);
    } else {
      ASSERT_TRUE(app) << app.error();
      // The program's plugin comes first and wins over the framework's of the same name.
      auto menu = std::dynamic_pointer_cast<NamedPlugin>(app->plugin("menu"));
      // Null if the plugin is absent or is not a NamedPlugin, so the owner is read only after this
      // check.
      ASSERT_TRUE(menu);
      EXPECT_EQ(menu->owner(), "program");
      EXPECT_TRUE(app->plugin("path"));
    }
    // Checked for failed builds too, where it proves that no later step ran.
    EXPECT_EQ(record.calls, c.calls) << c.fail_at;
  }
}

TEST(AppOnHost, WindowsAndEventsReachTheHostsWindows) {
  StandInRecord record;
  auto app = build_on_stand_in(record);
  ASSERT_TRUE(app) << app.error();
  auto main = app->window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->url(), "https://app.example/");
  EXPECT_EQ(main->calling_window()->current_url(), "https://app.example/");
  EXPECT_FALSE(app->window("other"));
  ASSERT_EQ(app->windows().size(), 1u);

  auto outbox = main->host()->outbox();
  // An event is queued only for a document that listens for it; without this, emit_to would leave
  // no script to take.
  ASSERT_TRUE(outbox->listen(outbox->current().number, "progress"));
  app->emit_to("main", "progress", Json{{"done", 3}});
  app->emit_to("other", "progress", Json{{"done", 4}});  // no such window: nothing, no crash
  auto script = outbox->take_script();
  ASSERT_TRUE(script);
  // Looks for bare words because a script carries its JSON escaped inside a string literal.
  EXPECT_NE(script->text.find("progress"), std::string::npos);
  EXPECT_NE(script->text.find("done"), std::string::npos);
}

TEST(AppOnHost, DialogsGoToTheHostAndOnlyOpenedFilesArePicks) {
  TempDir dir;
  const std::string opened = (dir.path() / "opened.txt").string();
  const std::string saved = (dir.path() / "saved.txt").string();
  // Both files really exist, so a failed resolve of the saved one cannot be blamed on a missing
  // file.
  for (const auto& path : {opened, saved}) std::ofstream(path) << "x";
  StandInRecord record;
  auto app = build_on_stand_in(record);
  ASSERT_TRUE(app) << app.error();

  // The program calls dialogs off the main thread.
  std::thread([&] {
    record.file_answer = {saved};
    EXPECT_EQ(choose_file_to_save(*app, "main", "saved.txt").value().value(), saved);
    record.file_answer = {opened};
    EXPECT_EQ(choose_files_to_open(*app, "main").size(), 1u);
    {
      // The script answers only while it is in scope; after this block the same call reaches the
      // host again.
      MessageDialogScript script([](const MessageDialog&) { return false; });
      EXPECT_FALSE(show_message_dialog(*app, MessageDialog{}));  // the script answers, not the host
    }
    EXPECT_TRUE(show_message_dialog(*app, MessageDialog{}));
  }).join();

  // The thread has been joined, so the record is complete: the save request at index 0, the open
  // request at 1.
  ASSERT_EQ(record.file_requests.size(), 2u);
  EXPECT_EQ(record.file_requests[0].kind, FileDialogRequest::Kind::SaveFile);
  EXPECT_EQ(record.file_requests[0].proposed_name, "saved.txt");
  EXPECT_EQ(record.file_requests[1].kind, FileDialogRequest::Kind::OpenFiles);
  EXPECT_TRUE(app->picked_files().resolve(opened));
  EXPECT_FALSE(app->picked_files().resolve(saved));  // a save target is no pick
  // Two message dialogs were asked for, but the scripted one never reached the host's counter.
  EXPECT_EQ(record.message_dialogs, 1);
}

}  // namespace
}  // namespace vaxo
