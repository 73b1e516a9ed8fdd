// The trial of an installed update in a real folder: the watcher puts the
// previous executable back unless the restarted process confirms (removes the
// previous file) before it ends or before the trial's time is up.

#include "shell/update/update_restart.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/minisign_key.hpp"
#include "fixtures/temp_dir.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stand-in for the restarting process: it lives until end() kills it.
class TrialProcess {
 public:
  TrialProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      while (true) ::pause();
    }
  }
  ~TrialProcess() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ended_ = true;
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// Starts the watcher as the program does: a process that detaches at once.
void start_watcher(pid_t trial, const fs::path& exe, std::chrono::milliseconds limit) {
  pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) ::_exit(watch_update_restart(std::to_string(trial), exe.string(), limit));
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(UpdateTrial, ThePreviousExecutableReturnsUnlessTheNewOneConfirms) {
  enum class Then { EndUnconfirmed, ConfirmThenEnd, StayUnconfirmed };
  struct Case {
    const char* what;
    Then then;
    const char* kept;
  } cases[] = {
      {"the new program ended before its first page", Then::EndUnconfirmed, "old"},
      {"the new program loaded its first page", Then::ConfirmThenEnd, "new"},
      {"the new program showed no page in time", Then::StayUnconfirmed, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path exe = dir.path() / "vaxo_security_desktop";
    std::ofstream(exe) << "new";
    std::ofstream(previous_executable_path(exe)) << "old";
    TrialProcess trial;
    ASSERT_GT(trial.pid(), 0);
    start_watcher(trial.pid(), exe, c.then == Then::StayUnconfirmed ? 300ms : 30s);
    if (c.then == Then::ConfirmThenEnd) confirm_installed_executable(exe);
    if (c.then != Then::StayUnconfirmed) trial.end();
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(previous_executable_path(exe)); }, 10s));
    EXPECT_EQ(test::read_file_bytes(exe.string()), c.kept);
  }
}

}  // namespace
}  // namespace vaxo
