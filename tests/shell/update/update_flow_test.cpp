// The update flow as scenarios on a stand-in updater and scripted dialogs:
// every dialog (title, kind, text, buttons) and every log line in order, the
// install gate, the pending-update record and the single-flight flag.
#include "shell/update/update_flow.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>

#include "fixtures/minisign_key.hpp"
#include "fixtures/temp_dir.hpp"
#include "support/logger.hpp"

namespace vaxo {

// Readable dialogs in failure messages.
void PrintTo(const MessageDialog& d, std::ostream* os) {
  *os << "{\"" << d.title << "\", kind " << static_cast<int>(d.kind) << ", \"" << d.message << "\"";
  for (const auto& b : d.buttons) *os << ", [" << b << "]";
  *os << "}";
}

namespace {

using namespace std::chrono_literals;
using Kind = MessageDialogKind;
using CheckAnswer = Result<std::optional<AvailableUpdate>>;

// Tail shared by the dialogs that end the flow before an installer has run: nothing offered at the
// re-check, a failed re-check, and a failed download.
const std::string kS = "Your current app has not been changed. Choose Help > Check for Updates to try again.";
// Refusal reason expected while a guarded operation holds a slot on the gate. It can clear: once
// the slot is released, the next Install now goes through.
const std::string kActive =
    "Desktop will not install while commands, terminal sessions, or file operations are active. Your current work "
    "has not been stopped. To finish it first, choose Later, then Help > Check for Updates.";
// Refusal reason expected after mark_stop_unconfirmed(). Unlike kActive it does not clear, so
// repeating Install now brings up the same dialog.
const std::string kUnconfirmed =
    "Desktop could not confirm a command stopped. Updates are blocked for this session. Finish or close any "
    "remaining commands, then close and reopen Desktop before updating.";

// The defaults make two upd("0.5.0") values equal in version, URL and signature, which the flow
// takes as the same update. Changing just one of the three between the download and Install now
// makes it download again.
AvailableUpdate upd(std::string version, std::string url = "https://u.example/p", std::string sig = "sig") {
  AvailableUpdate u;
  u.version = std::move(version);
  u.download_url = std::move(url);
  u.signature = std::move(sig);
  return u;
}
// A check has three distinct outcomes: a value holding an update, a value holding an empty
// optional, and an error. The explicit optional keeps "nothing offered" apart from "the check
// failed".
CheckAnswer offer(AvailableUpdate u) { return std::optional<AvailableUpdate>(std::move(u)); }
CheckAnswer none() { return std::optional<AvailableUpdate>(); }
CheckAnswer check_error(std::string text) { return err(std::move(text)); }

MessageDialog available(std::string_view v) {
  return {"Update Available",
          Kind::Info,
          "Version " + std::string(v) +
              " is available. Download the update? You will be asked before anything is installed.",
          {"Download", "Not now"}};
}
MessageDialog ready(std::string_view v) {
  return {"Ready to install",
          Kind::Info,
          "Install version " + std::string(v) +
              "? Desktop will close. Save your work and close terminal sessions first. It will not install while "
              "local commands or file operations are active. If Desktop does not reopen, open it yourself to "
              "confirm the version.",
          {"Install now", "Later"}};
}
// The gate's or the preparation step's reason comes first, then a blank line and the retry text.
// Install now here repeats the pre-install check before trying again, so each retry needs one more
// scripted check.
MessageDialog refused(std::string_view reason) {
  return {"Update not started",
          Kind::Info,
          std::string(reason) + "\n\nChoose Install now to try again. Desktop will close.",
          {"Install now", "Later"}};
}

// Plays back queued answers and records what it was asked. An empty queue yields an "unexpected
// ..." error instead of undefined behaviour, so one call too many shows up as a wrong dialog or
// log line in the comparison.
class StandInUpdater : public DesktopUpdater {
 public:
  Result<std::optional<AvailableUpdate>> check(const UpdateCheckRequest& request) override {
    requests.push_back(request);
    if (checks.empty()) return err("unexpected check");
    auto next = std::move(checks.front());
    checks.pop_front();
    // The answer has already been taken from the queue, but it is returned only when this hook
    // returns. A test can therefore hold the flow in the middle of a check.
    if (block_check) block_check(request);
    return next;
  }
  Result<std::string> download(const AvailableUpdate& update, const std::atomic<bool>*,
                               const DownloadProgress& progress) override {
    downloaded.push_back(update);
    // The hook replaces the queue entirely: when it is set, downloads is neither read nor popped.
    if (during_download) return during_download(progress);
    if (downloads.empty()) return err("unexpected download");
    auto next = std::move(downloads.front());
    downloads.pop_front();
    return next;
  }
  Status install(const AvailableUpdate& update, std::string_view package) override {
    // Recorded before the result is returned, so a failing installer still counts as having been
    // called. The package is copied because the view's bytes belong to the caller and may be gone
    // when the test looks at them.
    installed.emplace_back(update.version, std::string(package));
    return install_result;
  }

  std::deque<CheckAnswer> checks;
  std::deque<Result<std::string>> downloads;
  Status install_result;
  std::function<void(const UpdateCheckRequest&)> block_check;
  std::function<Result<std::string>(const DownloadProgress&)> during_download;
  std::vector<UpdateCheckRequest> requests;
  std::vector<AvailableUpdate> downloaded;
  std::vector<std::pair<std::string, std::string>> installed;  // version, package
};

struct FlowScenario;

// One flow run: a fresh gate, a real temporary data folder, recorded dialogs,
// log lines and restarts.
struct FlowRun {
  DesktopUpdateGate gate;
  TempDir dir;
  std::shared_ptr<StandInUpdater> updater = std::make_shared<StandInUpdater>();
  // Consumed one per dialog, including plain messages without buttons. Once it is empty, each
  // further dialog returns false, so a row may leave out the answer to a closing message.
  std::deque<bool> answers;
  // Runs after the dialog is recorded and before its answer is returned, so it can change the
  // world while the dialog is "open". The index counts from zero: 2 is the third dialog of the
  // run.
  std::function<void(std::size_t index, FlowRun&)> during_dialog;
  std::vector<MessageDialog> dialogs;
  std::vector<std::string> logs;
  int restarts = 0;
  // Declared after gate, so a slot still held at the end of a run is released before the gate is
  // destroyed.
  std::optional<UpdateOperationGuard> terminal;  // an open terminal session's slot
  std::atomic<bool> cancel{false};

  // The callbacks capture this, and gate and cancel are passed as pointers, so the FlowRun must
  // stay in place and outlive the flow. Progress is left unset; a test that wants progress dialogs
  // adds an opener to the returned context.
  UpdateFlowContext context() {
    UpdateFlowContext c;
    c.data_dir = dir.path() / "data";
    // Scenarios depend on this value: it is the "from" of the pending record, and an offer of
    // 0.4.0 is refused as the version already running.
    c.current_version = "0.4.0";
    c.updater = updater;
    c.dialog = [this](const MessageDialog& d) {
      dialogs.push_back(d);
      if (during_dialog) during_dialog(dialogs.size() - 1, *this);
      if (answers.empty()) return false;
      bool a = answers.front();
      answers.pop_front();
      return a;
    };
    c.restart = [this] { ++restarts; };
    c.gate = &gate;
    c.cancel = &cancel;
    return c;
  }
  std::filesystem::path data() const { return dir.path() / "data"; }
  // The error_code overload turns a missing folder into an empty list rather than an exception,
  // which matters for runs that end before the data folder is created. Directory order is
  // unspecified, hence the sort.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(data(), ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The single-flight flag outlives a FlowRun, so a flow that ended in a restart would otherwise
    // block the first flow of the next test.
    reset_update_flow_for_test();
    log::install_for_test(log::Filter::parse("info"), [this](std::string_view line) {
      // "[timestamp LEVEL target] message": keep "LEVEL message".
      std::string_view rest = line.substr(line.find(' ') + 1);
      // Example: "[T INFO shell] Update available: 0.5.0" loses everything up to the first space,
      // the level is then read up to the next space, and the text after the first "] " is kept,
      // giving "INFO Update available: 0.5.0". This needs a timestamp without spaces.
      std::string level(rest.substr(0, rest.find(' ')));
      std::string_view message = rest.substr(rest.find("] ") + 2);
      if (message.ends_with('\n')) message.remove_suffix(1);
      // Log lines can arrive from a flow on another thread, as in the exit test, while the test
      // thread reads the list.
      std::lock_guard lock(log_mutex);
      logs.push_back(level + " " + std::string(message));
    });
  }
  void TearDown() override {
    // The sink captures the fixture, so it has to be removed before the fixture is destroyed.
    log::uninstall_for_test();
    reset_update_flow_for_test();
  }
  std::vector<std::string> take_logs() {
    std::lock_guard lock(log_mutex);
    // Hands over the lines and leaves the list empty, so each call returns just what was logged
    // since the previous one.
    return std::exchange(logs, {});
  }

  std::mutex log_mutex;
  std::vector<std::string> logs;
};

// Rows are positional, and fields with a default may be left off the end only. A row that needs a
// late field must fill the gap with {}, as "installer fails" does to reach install_result.
struct FlowScenario {
  const char* name;
  std::vector<CheckAnswer> checks;
  std::vector<Result<std::string>> downloads;
  std::vector<bool> answers;
  std::vector<MessageDialog> dialogs;
  std::vector<std::string> logs;
  std::vector<std::string> installed = {};  // versions handed to install
  // Drives several expectations at once: the restart count, the closed gate, the flag that stays
  // set, and the contents of the pending record.
  bool restarted = false;
  std::vector<std::string> files = {};  // what the data folder holds at the end
  std::function<void(FlowRun&, UpdateFlowContext&)> setup = {};
  std::function<void(std::size_t, FlowRun&)> during_dialog = {};
  Status install_result = {};
};

// How many checks a row needs follows from its answers: one opens the flow, Download triggers the
// re-check, and each Install now triggers another. If that last one differs from what was
// downloaded, its own answer is downloaded without asking again. "version changed" thus uses four
// checks: 0.5.0, 0.5.0, 0.5.1 (download again) and 0.5.1 (install).
TEST_F(UpdateFlow, Scenarios) {
  const std::string pending = std::string(kPendingDesktopUpdateFile);
  const FlowScenario scenarios[] = {
      {"no endpoints",
       {check_error("Updater does not have any endpoints set.")},
       {},
       {},
       {{"Update Error", Kind::Error, "Failed to check for updates: Updater does not have any endpoints set.", {}}},
       {"ERROR Failed to check for updates: Updater does not have any endpoints set."}},
      {"no update",
       {none()},
       {},
       {true},
       {{"No Updates", Kind::Info, "You're running the latest version.", {}}},
       {"INFO No updates available"}},
      {"not now", {offer(upd("0.5.0"))}, {}, {false}, {available("0.5.0")}, {"INFO Update available: 0.5.0"}},
      {"no longer available at the re-check",
       {offer(upd("0.5.0")), none()},
       {},
       {true},
       {available("0.5.0"), {"No Updates", Kind::Info, "The update is no longer available. " + kS, {}}},
       {"INFO Update available: 0.5.0"}},
      {"re-check fails",
       {offer(upd("0.5.0")), check_error("Timeout was reached")},
       {},
       {true},
       {available("0.5.0"),
        {"Update Error", Kind::Error, "Failed to check for updates: Timeout was reached\n\n" + kS, {}}},
       {"INFO Update available: 0.5.0", "WARN Desktop update recheck failed: Timeout was reached"}},
      {"download or signature fails",
       {offer(upd("0.5.0")), offer(upd("0.5.0"))},
       {err("The signature does not match the data")},
       {true},
       {available("0.5.0"),
        {"Update download failed", Kind::Error, "The update could not be downloaded or verified. " + kS, {}}},
       {"INFO Update available: 0.5.0",
        "WARN Desktop update download or signature verification failed: The signature does not match the data"}},
      {"later",
       {offer(upd("0.5.0")), offer(upd("0.5.1"))},  // only the re-check's answer is downloaded
       {std::string("bytes")},
       {true, false},
       {available("0.5.0"), ready("0.5.1")},
       {"INFO Update available: 0.5.0"}},
      {"installed",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0"))},
       {std::string("bytes")},
       {true, true},
       {available("0.5.0"), ready("0.5.0")},
       {"INFO Update available: 0.5.0"},
       {"0.5.0"},
       true,
       {pending}},
      {"version changed before installation",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.1")), offer(upd("0.5.1"))},
       {std::string("old"), std::string("new")},
       {true, true, true},
       {available("0.5.0"), ready("0.5.0"), ready("0.5.1")},
       {"INFO Update available: 0.5.0", "INFO Desktop update changed from 0.5.0 to 0.5.1 before installation"},
       {"0.5.1"},
       true,
       {pending}},
      {"URL changed before installation",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0", "https://u.example/q")),
        offer(upd("0.5.0", "https://u.example/q"))},
       {std::string("old"), std::string("new")},
       {true, true, true},
       {available("0.5.0"), ready("0.5.0"), ready("0.5.0")},
       {"INFO Update available: 0.5.0", "INFO Desktop update changed from 0.5.0 to 0.5.0 before installation"},
       {"0.5.0"},
       true,
       {pending}},
      {"signature changed before installation",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0", "https://u.example/p", "sig2")), none()},
       {std::string("old"), std::string("new")},
       {true, true, true},
       {available("0.5.0"),
        ready("0.5.0"),
        ready("0.5.0"),
        {"No Updates", Kind::Info, "The update is no longer available. " + kS, {}}},
       {"INFO Update available: 0.5.0", "INFO Desktop update changed from 0.5.0 to 0.5.0 before installation"}},
      {"installer fails",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0"))},
       {std::string("bytes")},
       {true, true},
       {available("0.5.0"),
        ready("0.5.0"),
        {"Update did not finish",
         Kind::Error,
         "The installer reported an error, and Desktop cannot confirm what changed. Close and reopen Orvane Dazorari "
         "Desktop to check its version before trying again.",
         {}}},
       {"INFO Update available: 0.5.0", "ERROR Desktop update installation failed: Permission denied (os error 13)"},
       {"0.5.0"},
       false,
       {pending},
       {},
       {},
       err("Permission denied (os error 13)")},
      {"terminal session open, then closed",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0"))},
       {std::string("bytes")},
       {true, true, true},
       {available("0.5.0"), ready("0.5.0"), refused(kActive)},
       {"INFO Update available: 0.5.0"},
       {"0.5.0"},
       true,
       {pending},
       [](FlowRun& run, UpdateFlowContext&) {
         // Moving the guard into the run keeps the slot taken after setup returns. A guard local
         // to this lambda would be released before the flow even started.
         run.terminal.emplace(run.gate.begin_update_guarded_operation().value());
       },
       [](std::size_t index, FlowRun& run) {
         // Dialog 2 is the refusal. The slot is freed before the scripted "Install now" is
         // returned, so the retry finds the gate free.
         if (index == 2) run.terminal.reset();  // the user closes the session, then chooses Install now
       }},
      {"unconfirmed stop refuses every time",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0"))},
       {std::string("bytes")},
       {true, true, true, false},
       {available("0.5.0"), ready("0.5.0"), refused(kUnconfirmed), refused(kUnconfirmed)},
       {"INFO Update available: 0.5.0"},
       {},
       false,
       {},
       [](FlowRun& run, UpdateFlowContext&) { run.gate.mark_stop_unconfirmed(); }},
      {"same version as the running one",
       {offer(upd("0.5.0")), offer(upd("0.4.0")), offer(upd("0.4.0"))},
       {std::string("bytes")},
       {true, true, false},
       {available("0.5.0"), ready("0.4.0"), refused("Invalid update version")},
       {"INFO Update available: 0.5.0"}},
      {"version starting with a letter",
       {offer(upd("0.5.0")), offer(upd("v0.5.0")), offer(upd("v0.5.0"))},
       {std::string("bytes")},
       {true, true, false},
       {available("0.5.0"), ready("v0.5.0"), refused("Invalid update version")},
       {"INFO Update available: 0.5.0"}},
      {"version holding a space",
       {offer(upd("0.5.0")), offer(upd("0.5 .0")), offer(upd("0.5 .0"))},
       {std::string("bytes")},
       {true, true, false},
       {available("0.5.0"), ready("0.5 .0"), refused("Invalid update version")},
       {"INFO Update available: 0.5.0"}},
      {"no application-data folder",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0"))},
       {std::string("bytes")},
       {true, true},
       {available("0.5.0"),
        ready("0.5.0"),
        {"Update not started", Kind::Error, "The update could not be prepared. No installation was started.", {}}},
       {"INFO Update available: 0.5.0"},
       {},
       false,
       {},
       [](FlowRun&, UpdateFlowContext& c) { c.data_dir.reset(); }},
      {"data folder cannot be created",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0"))},
       {std::string("bytes")},
       {true, true, false},
       {available("0.5.0"), ready("0.5.0"), refused("Could not prepare update verification")},
       {"INFO Update available: 0.5.0"},
       {},
       false,
       {},
       [](FlowRun& run, UpdateFlowContext& c) {
         // A regular file stands where a parent folder is needed, so creating "file/data" fails.
         // The run still lists the usual data folder, which never came to exist, and so expects no
         // files.
         std::ofstream(run.dir.path() / "file") << "x";
         c.data_dir = run.dir.path() / "file" / "data";
       }},
      {"record cannot be written",
       {offer(upd("0.5.0")), offer(upd("0.5.0")), offer(upd("0.5.0"))},
       {std::string("bytes")},
       {true, true, false},
       {available("0.5.0"), ready("0.5.0"), refused("Could not save update verification. The update was not started.")},
       {"INFO Update available: 0.5.0"},
       {},
       false,
       {pending},  // the folder standing in the record's place; no temporary file beside it
       [&](FlowRun& run, UpdateFlowContext&) {
         // A non-empty folder occupies the record's path, so a file cannot take its place. The
         // call creates the data folder as well, so the failure comes from saving the record and
         // not from preparing the folder. Only the top level is listed, which is why "occupied" is
         // not expected.
         std::filesystem::create_directories(run.data() / pending / "occupied");
       }},
  };

  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    take_logs();
    // A new run per row gives each scenario its own gate, folder and queues, so a closed gate or a
    // leftover record cannot reach the next row.
    FlowRun run;
    run.updater->checks.assign(s.checks.begin(), s.checks.end());
    run.updater->downloads.assign(s.downloads.begin(), s.downloads.end());
    run.updater->install_result = s.install_result;
    run.answers.assign(s.answers.begin(), s.answers.end());
    run.during_dialog = s.during_dialog;
    UpdateFlowContext context = run.context();
    // Runs once the context is complete, because some rows alter the context itself, such as its
    // data_dir, and others alter the gate or the folder behind it.
    if (s.setup) s.setup(run, context);

    run_update_flow(std::move(context));

    EXPECT_EQ(run.dialogs, s.dialogs);
    EXPECT_EQ(take_logs(), s.logs);
    // Together with the errors for unexpected calls, this pins the exact number of checks: too
    // many change the dialogs, too few leave answers behind.
    EXPECT_TRUE(run.updater->checks.empty()) << "checks left unasked";
    EXPECT_TRUE(run.updater->downloads.empty()) << "downloads left undone";
    std::vector<std::string> installed;
    for (auto& [version, package] : run.updater->installed) installed.push_back(version);
    EXPECT_EQ(installed, s.installed);
    EXPECT_EQ(run.restarts, s.restarted ? 1 : 0);
    EXPECT_EQ(run.files(), s.files);
    // A started installation keeps the gate closed and the flag set (the
    // program is restarting); every other end resets both.
    EXPECT_EQ(run.gate.snapshot().installing, s.restarted);
    EXPECT_EQ(update_flow_running(), s.restarted);
    // The record names the running version and the version actually installed, not the one first
    // offered: for "version changed" it is {"from":"0.4.0","target":"0.5.1"}. The package must
    // likewise be the last download, "new" and not "old".
    if (s.restarted) {
      EXPECT_EQ(test::read_file_bytes(run.data() / pending),
                R"({"from":"0.4.0","target":")" + s.installed.back() + R"("})");
      EXPECT_EQ(run.updater->installed.back().second, s.downloads.back().value());
    }
    // After a restart row the flag is still set, and the next row's flow would return at once
    // without a dialog.
    reset_update_flow_for_test();
  }
}

TEST_F(UpdateFlow, CheckCarriesTheHeaderAndTimeOuts) {
  FlowRun run;
  AvailableUpdate offered = upd("0.5.0");
  // The mixed-case name matters: the flow must replace Cache-Control whatever its case, not add a
  // second cache-control beside it, and must keep the unrelated x-channel.
  offered.headers = {{"Cache-Control", "max-age=60"}, {"x-channel", "stable"}};
  run.updater->checks = {offer(offered), offer(offered)};
  // Failing the download ends the flow there, which leaves exactly two requests to inspect: the
  // first check and the re-check.
  run.updater->downloads = {err("stop here")};
  run.answers = {true};
  run_update_flow(run.context());

  ASSERT_EQ(run.updater->requests.size(), 2u);
  for (const auto& r : run.updater->requests) {
    EXPECT_EQ(r.headers, (UpdateHeaders{{"cache-control", "no-cache"}}));
    EXPECT_EQ(r.timeout, 30s);
  }
  // An ASSERT, because the next lines index element 0 and would read past the end of an empty
  // vector.
  ASSERT_EQ(run.updater->downloaded.size(), 1u);
  EXPECT_EQ(run.updater->downloaded[0].headers,
            (UpdateHeaders{{"x-channel", "stable"}, {"cache-control", "no-cache"}}));
  // The download gets 900 s, that is 15 minutes, against 30 s for a check.
  EXPECT_EQ(run.updater->downloaded[0].timeout, 900s);
}

TEST_F(UpdateFlow, OneFlowAtATime) {
  FlowRun second;
  // This answer must stay queued while the first flow is open; the second run at the end of the
  // test then uses it.
  second.updater->checks = {none()};
  FlowRun first;
  first.updater->checks = {offer(upd("0.5.0"))};
  first.during_dialog = [&](std::size_t, FlowRun&) {
    // The menu item chosen again while the first dialog is open.
    EXPECT_TRUE(update_flow_running());
    // Called from inside the first flow's dialog on the same thread, so it has to return at once.
    // Waiting for the first flow to finish would never end.
    run_update_flow(second.context());
  };
  run_update_flow(first.context());
  // The first run has no answers, so its offer is declined and the flow ends after that one
  // dialog.
  EXPECT_EQ(first.dialogs.size(), 1u);
  EXPECT_TRUE(second.dialogs.empty());
  EXPECT_TRUE(second.updater->requests.empty());
  EXPECT_FALSE(update_flow_running());

  // Afterwards the menu item works again.
  second.answers = {true};
  run_update_flow(second.context());
  EXPECT_EQ(second.dialogs.size(), 1u);
}

TEST_F(UpdateFlow, ExitWhileACheckIsPendingEndsTheFlowWithoutDialogs) {
  FlowRun run;
  run.updater->checks = {check_error("The update request was cancelled")};
  std::promise<void> checking;
  // Runs on the flow's thread. It announces that the check has begun, then holds it until the
  // flow's cancel flag reaches the request. The promise can be set only once, so a second check
  // would throw.
  run.updater->block_check = [&](const UpdateCheckRequest& request) {
    checking.set_value();
    // The time limit keeps a flow that does not pass the flag on from hanging the test run, since
    // the future's destructor waits for the thread.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!request.cancel->load() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  };
  // The launch policy is explicit because a deferred task would not start, and the check would
  // never be reached. The future is declared last, so on an early return it waits for the thread
  // before run and checking are destroyed.
  auto flow = std::async(std::launch::async, [&] { run_update_flow(run.context()); });
  ASSERT_EQ(checking.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(update_flow_running());
  run.cancel = true;
  ASSERT_EQ(flow.wait_for(10s), std::future_status::ready);
  // The check does return an error, which would normally open "Update Error" and log a line. With
  // cancel set, both must be left out.
  EXPECT_TRUE(run.dialogs.empty());
  EXPECT_TRUE(take_logs().empty());
  EXPECT_FALSE(update_flow_running());
}

// Progress dialogs as the flow opens them, with what each was told.
struct RecordedProgress {
  struct Shown {
    ProgressDialogSpec spec;
    std::function<void()> cancel;
    std::vector<std::pair<std::optional<double>, std::string>> updates;
    int presents = 0;
    bool open = true;
  };
  std::mutex mutex;
  std::vector<std::shared_ptr<Shown>> shown;

  ProgressDialogOpener opener() {
    return [this](const ProgressDialogSpec& spec, std::function<void()> on_cancel) -> std::unique_ptr<ProgressDialog> {
      class Handle final : public ProgressDialog {
       public:
        Handle(RecordedProgress& owner, std::shared_ptr<Shown> s) : owner_(owner), s_(std::move(s)) {}
        ~Handle() override {
          // Destroying the handle is how the flow closes a dialog, so this is where the record is
          // marked closed.
          std::lock_guard lock(owner_.mutex);
          s_->open = false;
        }
        void update(std::optional<double> fraction, const std::string& text) override {
          std::lock_guard lock(owner_.mutex);
          s_->updates.emplace_back(fraction, text);
        }
        void present() override {
          std::lock_guard lock(owner_.mutex);
          ++s_->presents;
        }

       private:
        RecordedProgress& owner_;
        std::shared_ptr<Shown> s_;
      };
      auto s = std::make_shared<Shown>();
      // The spec is copied because the reference need not outlive the call, while the test reads
      // it after the flow has ended.
      s->spec = spec;
      s->cancel = std::move(on_cancel);
      std::lock_guard lock(mutex);
      shown.push_back(s);
      return std::make_unique<Handle>(*this, s);
    };
  }
};

TEST_F(UpdateFlow, ProgressIsShownAndCancelEndsTheDownloadQuietly) {
  FlowRun run;
  RecordedProgress progress;
  run.updater->checks = {offer(upd("0.5.0")), offer(upd("0.5.0"))};
  run.answers = {true};  // "Download"
  FlowRun second;        // the menu item chosen again during the download
  // Starts as true so that the final check passes only if the progress callback really returned
  // false.
  bool kept_going_after_cancel = true;
  run.updater->during_download = [&](const DownloadProgress& report) -> Result<std::string> {
    // 500,000 of 2,000,000 bytes is the fraction 0.25, shown as "0.5 MB of 2.0 MB" with a megabyte
    // of 1,000,000 bytes.
    EXPECT_TRUE(report(500'000, 2'000'000));
    // The second flow is turned away without a check or dialog of its own, but it brings the open
    // progress dialog forward, which is counted below.
    run_update_flow(second.context());
    std::function<void()> cancel;
    {
      std::lock_guard lock(progress.mutex);
      // Copied out so that it is called with the mutex released. The handle's methods lock the
      // same non-recursive mutex, and a cancel that reached one of them would deadlock.
      cancel = progress.shown.back()->cancel;
    }
    cancel();  // the user chose Cancel
    kept_going_after_cancel = report(600'000, 2'000'000);
    // An ordinary download error would open "Update download failed" and log a warning. After a
    // cancel the flow must log a single INFO line and open nothing.
    return err("The update request was cancelled");
  };
  UpdateFlowContext context = run.context();
  context.progress = progress.opener();
  run_update_flow(std::move(context));

  EXPECT_FALSE(kept_going_after_cancel);
  // Only the offer was asked; no error dialog after the cancel.
  ASSERT_EQ(run.dialogs.size(), 1u);
  EXPECT_EQ(run.dialogs[0].title, "Update Available");
  EXPECT_EQ(take_logs(), (std::vector<std::string>{"INFO Update available: 0.5.0",
                                                   "INFO Desktop update download cancelled"}));
  EXPECT_TRUE(second.dialogs.empty());
  EXPECT_TRUE(second.updater->requests.empty());
  EXPECT_FALSE(update_flow_running());

  std::lock_guard lock(progress.mutex);
  ASSERT_EQ(progress.shown.size(), 3u);  // first check, re-check, download
  EXPECT_EQ(progress.shown[0]->spec.title, "Checking for Updates");
  EXPECT_EQ(progress.shown[1]->spec.title, "Checking for Updates");
  const auto& download = *progress.shown[2];
  EXPECT_EQ(download.spec.title, "Downloading Update");
  EXPECT_EQ(download.spec.message, "Downloading version 0.5.0…");
  EXPECT_EQ(download.spec.parent_label, "main");
  ASSERT_FALSE(download.updates.empty());
  // Pins the first update only, so the flow may send further ones without breaking the test.
  EXPECT_EQ(download.updates[0], (std::pair<std::optional<double>, std::string>{0.25, "0.5 MB of 2.0 MB"}));
  EXPECT_EQ(download.presents, 1);  // brought forward by the second menu choice
  // Every handle must be gone once the flow returns, the cancelled download's included.
  for (const auto& s : progress.shown) EXPECT_FALSE(s->open);
}

TEST(UpdateVersionText, Validity) {
  // The cases describe a text of 1 to 80 characters that starts with a digit, with letters,
  // digits, '.', '-' and '+' accepted after it. Spaces, slashes, underscores, newlines and
  // non-ASCII bytes are refused. This covers the form alone: "0.4.0" is valid here, although the
  // flow refuses it when it is the running version.
  const std::pair<std::string, bool> cases[] = {
      {"0.4.0", true},
      {"1.0.0-beta.1+build-7", true},
      {"9", true},
      {std::string(80, '1'), true},
      {"", false},
      {std::string(81, '1'), false},
      {"v1.0.0", false},
      {"-1.0", false},
      {"1.0 .0", false},
      {"1.0.0/..", false},
      {"1.0.0\n", false},
      {"1.0.0_x", false},
      {"1.0.0\xc3\xa9", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_update_version(text), valid) << text;
}

}  // namespace
}  // namespace vaxo
