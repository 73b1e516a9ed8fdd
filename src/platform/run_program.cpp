/*
 * Runs a helper program to its end within a time limit, optionally collecting its stdout. Both
 * entry points go through one function, which sets up the child's descriptors, spawns it, polls a
 * pidfd and the output pipe together, and reaps the child on each path after a successful spawn.
 * Failing to start, overrunning a limit and dying by a signal are errors; a nonzero exit status is
 * an ordinary result for the caller to check.
 */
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
    // Only a successful init may be undone. Copying this object would destroy the same actions
    // twice.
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

namespace {

// Spawns `argv` and waits within `limit`; with `output`, the helper's stdout
// is collected into it (at most `max_output` bytes).
Result<int> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::string* output,
                         std::size_t max_output) {
  if (argv.empty()) return err("no program to run");
  const std::string& program = argv.front();
  std::vector<char*> args;
  // These point into `argv`, which must stay unchanged until the spawn call returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  UniqueFd read_end, write_end;
  if (output) {
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the dup2 action below gives it a stdout
    // copy without that flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) return err("cannot start " + program + ": " + last_os_error_text());
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  SessionSpawnAttributes attributes;
  if (attributes.error() != 0) return err("cannot start " + program + ": " + os_error_text(attributes.error()));
  FileActions files;
  int rc = files.error;
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) {
    rc = output ? ::posix_spawn_file_actions_adddup2(&files.actions, write_end.get(), STDOUT_FILENO)
                : ::posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (rc != 0) return err("cannot start " + program + ": " + os_error_text(rc));

  pid_t pid = -1;
  // A path is run as it is (never through a shell, whatever the file holds);
  // a bare name is looked up on PATH.
  rc = program.find('/') != std::string::npos
           ? ::posix_spawn(&pid, program.c_str(), &files.actions, attributes.get(), args.data(), environ)
           : ::posix_spawnp(&pid, program.c_str(), &files.actions, attributes.get(), args.data(), environ);
  // While this process held a write end, the pipe would never report end of file and the loop
  // below would run until the deadline.
  write_end.reset();
  if (rc == ENOENT) return err(program + " was not found");
  if (rc != 0) return err("cannot start " + program + ": " + os_error_text(rc));

  // Not reaped until below, so the pid names our child whenever it is signalled.
  UniqueFd pidfd = open_pidfd(pid);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = !pidfd;  // without a pidfd, wait without a limit
  bool too_much = false;
  // Waits for both the child's end and the end of its output. If another process still holds the
  // pipe after the child ended, the loop lasts until the deadline, and what was read so far counts
  // as the output.
  while (!finished || read_end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // poll ignores a negative descriptor and leaves its revents 0, so a source that is done drops
    // out.
    pollfd p[2] = {{finished ? -1 : pidfd.get(), POLLIN, 0}, {read_end ? read_end.get() : -1, POLLIN, 0}};
    // The cast above rounds down, so one more millisecond keeps poll from waking just short of the
    // deadline: 1.7 ms left becomes 1, then a wait of 2.
    int n = ::poll(p, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[0].revents) finished = true;
    if (p[1].revents) {
      char buf[4096];
      ssize_t got = ::read(read_end.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // End of file or a read error: either ends the collecting, and the loop goes on only for the
      // child.
      if (got <= 0) {
        read_end.reset();
      } else if (output->size() + static_cast<std::size_t>(got) > max_output) {
        too_much = true;
        break;
      } else {
        output->append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  if (!finished || too_much) {
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait ends without a limit of its own and leaves no zombie.
    reap(pid);
    return err(program + (too_much ? " printed too much" : " did not finish in time"));
  }
  int status = reap(pid);
  if (WIFSIGNALED(status)) return err(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return run_and_wait(argv, limit, nullptr, 0);
}

Result<ProgramOutput> run_program_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         std::size_t max_output) {
  ProgramOutput out;
  auto status = run_and_wait(argv, limit, &out.stdout_text, max_output);
  // Output collected before a failure is dropped with `out`; the caller gets only the error text.
  if (!status) return err(status.error());
  out.status = *status;
  return out;
}

}  // namespace vaxo
