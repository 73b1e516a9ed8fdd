#include "platform/run_program.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/session_spawn.hpp"
#include "support/os_error.hpp"

extern char** environ;

namespace vaxo {

namespace {

struct FileActions {
  posix_spawn_file_actions_t actions;
  int error = 0;
  FileActions() { error = ::posix_spawn_file_actions_init(&actions); }
  ~FileActions() {
    if (error == 0) ::posix_spawn_file_actions_destroy(&actions);
  }
};

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return err("no program to run");
  const std::string& program = argv.front();
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  SessionSpawnAttributes attributes;
  if (attributes.error() != 0) return err("cannot start " + program + ": " + os_error_text(attributes.error()));
  FileActions files;
  int rc = files.error;
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (rc != 0) return err("cannot start " + program + ": " + os_error_text(rc));

  pid_t pid = -1;
  rc = ::posix_spawnp(&pid, program.c_str(), &files.actions, attributes.get(), args.data(), environ);
  if (rc == ENOENT) return err(program + " was not found");
  if (rc != 0) return err("cannot start " + program + ": " + os_error_text(rc));

  // Not reaped until below, so the pid names our child whenever it is signalled.
  UniqueFd pidfd = open_pidfd(pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = !pidfd;  // without a pidfd, wait without a limit
  while (!finished) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pidfd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) finished = true;
    else if (n < 0 && errno != EINTR) break;
  }
  if (!finished) {
    ::kill(pid, SIGKILL);
    reap(pid);
    return err(program + " did not finish in time");
  }
  int status = reap(pid);
  if (WIFSIGNALED(status)) return err(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace vaxo
