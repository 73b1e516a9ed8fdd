// State files survive a writer killed at any point: a child writes the file in
// a loop and is killed with SIGKILL at a random moment, several hundred times.
// After every kill the file holds the old or the new content, whole, and the
// folder holds no pile of temporary files.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/files/save_dialog.hpp"
#include "fixtures/file_contents.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/agent/environment_identity.hpp"
#include "shell/lifecycle/keep_awake.hpp"
#include "shell/lifecycle/lifecycle_diagnostics.hpp"
#include "shell/update/update_flow.hpp"
#include "support/logger.hpp"
#include "support/uuid.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;

constexpr int kKills = 300;

// The names in `dir`; none when a kill landed before the folder was made.
std::vector<std::string> sorted_names_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code missing;
  for (const auto& e : fs::directory_iterator(dir, missing)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A write with its fsync takes around a millisecond here, so kills within the
// first few milliseconds land in every step of it.
constexpr long kKillWindowNs = 3'000'000;

// The window for the next kill: back to the usual one after a kill that found
// what it looked for, else twice as long (up to 2 s), for a child that a slow
// build or a busy machine did not run far enough.
long next_kill_window(long window, bool found) { return found ? kKillWindowNs : std::min(window * 2, 2'000'000'000L); }

// Forks a child that runs `write_forever`, waits until it reports that it has
// started, lets it run for a random moment of up to `window_ns` and kills it.
// The child never returns into the test.
void run_and_kill(const std::function<void()>& write_forever, std::mt19937& random,
                  long window_ns = kKillWindowNs) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    log::install_for_test(log::Filter::parse("error"), [](std::string_view) {});
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    write_forever();
    ::_exit(0);
  }
  ::close(ready[1]);
  pollfd started{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&started, 1, 10'000), 1) << "the writer did not start";
  ::close(ready[0]);
  std::uniform_int_distribution<long> nanoseconds(0, window_ns);
  const long ns = nanoseconds(random);
  timespec pause{ns / 1'000'000'000, ns % 1'000'000'000};
  ::nanosleep(&pause, nullptr);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended on its own: " << status;
}

struct StateFile {
  const char* name;
  const char* file;
  const char* temp_prefix;
  // Runs in the child: rewrites the file in a loop, alternating its content.
  std::function<void(const fs::path& dir)> write_forever;
  // The file's bytes are whole: one of the contents the writer writes.
  std::function<bool(const std::string& bytes)> whole;
};

TEST(CrashConsistency, AKilledWriterLeavesTheOldOrTheNewContentAndNoPileOfTemporaries) {
  const std::string launch_id = Uuid::new_v4().simple();
  // A saved file large enough that kills land inside its write as well.
  const std::string saved_a(256 * 1024, 'a'), saved_b(192 * 1024, 'b');
  const StateFile cases[] = {
      {"launch receipt", kReceiptFileName, ".native-lifecycle-",
       [&](const fs::path& dir) {
         LifecycleDiagnostics diagnostics;
         diagnostics.launch_id = launch_id;
         diagnostics.data_dir = dir;
         for (bool clean = false;; clean = !clean) {
           (void)write_lifecycle_receipt(diagnostics, clean,
                                         clean ? WebProcessTermination::Crashed : WebProcessTermination::None);
         }
       },
       [&](const std::string& bytes) {
         auto previous = previous_launch_from_receipt(bytes);
         return previous && bytes.find(launch_id) != std::string::npos &&
                (*previous == PreviousLaunch{PreviousExit::Clean, WebProcessTermination::Crashed} ||
                 *previous == PreviousLaunch{PreviousExit::Unclean, WebProcessTermination::None});
       }},
      {"keep-awake preference", "keep-awake.json", ".keep-awake-",
       [](const fs::path& dir) {
         auto [sender, receiver] = make_keep_awake_channel();
         KeepAwake keep_awake(std::move(sender), dir);
         for (bool enabled = false;; enabled = !enabled) (void)set_keep_awake_enabled(true, keep_awake, enabled);
       },
       [](const std::string& bytes) { return bytes == R"({"enabled":true})" || bytes == R"({"enabled":false})"; }},
      {"pending update", kPendingDesktopUpdateFile.data(), ".update-",  // a literal: ends with a NUL
       [](const fs::path& dir) {
         for (bool newer = false;; newer = !newer)
           (void)write_pending_desktop_update(dir, "1.0.0", newer ? "1.2.0" : "1.1.0");
       },
       [](const std::string& bytes) {
         return bytes == R"({"from":"1.0.0","target":"1.1.0"})" || bytes == R"({"from":"1.0.0","target":"1.2.0"})";
       }},
      {"saved file", "report.txt", ".vaxo-save-",
       [&](const fs::path& dir) {
         const std::string destination = (dir / "report.txt").string();
         for (bool a = false;; a = !a) (void)write_file_atomically(destination, a ? saved_a : saved_b);
       },
       [&](const std::string& bytes) { return bytes == saved_a || bytes == saved_b; }},
  };

  std::mt19937 random(std::random_device{}());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / c.file;
    // The first rounds may end before the first rename; after that the file
    // is always there. Until it is, the window doubles: a slow build (the
    // sanitizers, a busy disk) may need longer than a few milliseconds for
    // one whole write.
    long window = kKillWindowNs;
    for (int round = 0; round < kKills; ++round) {
      run_and_kill([&] { c.write_forever(dir.path()); }, random, window);
      if (HasFatalFailure()) return;
      window = next_kill_window(window, fs::exists(file));
      if (!fs::exists(file)) {
        ASSERT_LT(round, 20) << "no file after " << round << " kills";
      } else {
        const std::string bytes = file_bytes(file);
        ASSERT_TRUE(c.whole(bytes)) << "after kill " << round << ": \"" << bytes << "\"";
      }
      // A kill between creating and renaming leaves one temporary; the next
      // write removes it, so there is never more than that one.
      auto names = sorted_names_in(dir.path());
      auto temporaries = std::count_if(names.begin(), names.end(),
                                       [&](const std::string& n) { return n.starts_with(c.temp_prefix); });
      ASSERT_LE(temporaries, 1) << "after kill " << round;
    }
    // One write that completes leaves exactly the file.
    if (std::string(c.file) == kReceiptFileName) {
      LifecycleDiagnostics diagnostics;
      diagnostics.launch_id = launch_id;
      diagnostics.data_dir = dir.path();
      ASSERT_TRUE(write_lifecycle_receipt(diagnostics, true, WebProcessTermination::None));
    } else if (std::string(c.file) == "report.txt") {
      ASSERT_TRUE(write_file_atomically((dir.path() / c.file).string(), saved_a).ok());
    } else if (std::string(c.file) == kPendingDesktopUpdateFile) {
      ASSERT_TRUE(write_pending_desktop_update(dir.path(), "1.0.0", "1.1.0").ok());
    } else {
      auto [sender, receiver] = make_keep_awake_channel();
      KeepAwake keep_awake(std::move(sender), dir.path());
      ASSERT_TRUE(set_keep_awake_enabled(true, keep_awake, false).ok());
    }
    EXPECT_EQ(sorted_names_in(dir.path()), std::vector<std::string>{c.file});
  }
}

// The identity is created once and never rewritten, so the writer here creates
// it, removes it and creates it again. A kill leaves either no identity or a
// whole one, and never a temporary file.
TEST(CrashConsistency, AKilledFirstCallLeavesNoIdentityOrAWholeOneAndNothingElse) {
  TempDir dir;
  const fs::path folder = dir.path() / "data";
  const fs::path file = folder / kEnvironmentIdFileName;
  std::mt19937 random(std::random_device{}());
  int whole = 0;
  // A busy machine may not run the child at all within the usual window: the
  // window grows while kills find no identity.
  long window = kKillWindowNs;
  for (int round = 0; round < kKills; ++round) {
    run_and_kill(
        [&] {
          for (;;) {
            (void)get_environment_id(folder);
            fs::remove(file);
          }
        },
        random, window);
    if (HasFatalFailure()) return;
    if (fs::exists(file)) {
      const std::string bytes = file_bytes(file);
      auto id = environment_id_from_text(bytes);
      ASSERT_TRUE(id.ok() && *id == bytes) << "after kill " << round << ": \"" << bytes << "\"";
      ++whole;
    }
    window = next_kill_window(window, fs::exists(file));
    auto names = sorted_names_in(folder);
    ASSERT_TRUE(names.empty() || names == std::vector<std::string>{kEnvironmentIdFileName})
        << "after kill " << round << ": " << names.size() << " names, the first " << names.front();
  }
  // The next call serves an identity either way.
  EXPECT_TRUE(get_environment_id(folder).ok());
  EXPECT_GT(whole, 0) << "no kill landed while the identity existed";
}

}  // namespace
}  // namespace vaxo
