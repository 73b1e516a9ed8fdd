/*
 * Starts a program with a changed environment and redirected output, then polls for its end up to
 * a deadline. Child keeps the process id until the process is reaped, by wait_exit() or else by
 * the destructor. The free functions read a file whole and ask /proc about processes that need not
 * be the test's own children.
 */
#pragma once
// Helpers for tests that run the real program: child processes that are
// killed and reaped when the test ends, and small file and process checks.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace vaxo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process that is killed and reaped when the test ends.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides,
        const fs::path& output, int stdout_fd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string entry(*e);
      // An inherited entry gives way to its override; an empty override leaves the variable set,
      // but empty.
      if (!env_overrides.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
    }
    for (const auto& [k, v] : env_overrides) env.push_back(k + "=" + v);
    std::vector<char*> argv_c, env_c;
    for (const auto& a : argv) argv_c.push_back(const_cast<char*>(a.c_str()));
    argv_c.push_back(nullptr);
    for (const auto& e : env) env_c.push_back(const_cast<char*>(e.c_str()));
    env_c.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Descriptor 2 is already open on the output file here, so without stdout_fd both streams
    // share that file and its append mode.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    else posix_spawn_file_actions_adddup2(&actions, 2, 1);
    if (posix_spawn(&pid_, argv_c[0], &actions, nullptr, argv_c.data(), env_c.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // Once reaped, the id may belong to another process, so it must not be signalled again.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // The wait status once the child ended, or nothing at the deadline.
  std::optional<int> wait_exit(Clock::time_point deadline) {
    while (true) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return status;
      }
      // Checked after the wait, so a deadline already past still gives one look at the child.
      if (Clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold a ')', so the last one counts: in "12 (a) b) S 1" it
  // is at index 8 and the state at 10. A zombie, state Z, counts as ended.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace vaxo::e2e
