/*
 * Turns SIGCHLD into bytes on a pipe that a loop can poll, and wraps waitid to reap one child or
 * ask whether a live one remains.
 */
#include "platform/process_jobs/child_ends.hpp"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vaxo {

namespace {

int g_child_end_pipe = -1;

extern "C" void on_child_end(int) {
  const int saved = errno;
  const char byte = 0;
  // When the pipe is full the byte is dropped without blocking; the unread ones already make it
  // readable.
  [[maybe_unused]] const ssize_t n = ::write(g_child_end_pipe, &byte, 1);
  errno = saved;
}

}  // namespace

Result<UniqueFd, int> notify_child_ends() {
  using R = Result<UniqueFd, int>;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return R::failure(errno);
  UniqueFd read_end(ends[0]);
  // Set before sigaction, so the handler finds a real descriptor.
  g_child_end_pipe = ends[1];  // kept for the life of the process
  struct sigaction on_child {};
  on_child.sa_handler = on_child_end;
  on_child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  sigemptyset(&on_child.sa_mask);
  if (::sigaction(SIGCHLD, &on_child, nullptr) != 0) return R::failure(errno);
  return read_end;
}

int wait_child(idtype_t type, pid_t pid, siginfo_t* info, int options) {
  int r;
  do {
    r = ::waitid(type, static_cast<id_t>(pid), info, options);
  } while (r != 0 && errno == EINTR);
  return r;
}

void drain_child_ends(int pipe) {
  char drained[64];
  while (::read(pipe, drained, sizeof drained) > 0) {
  }
}

bool reap_child(pid_t pid) {
  siginfo_t info{};
  // A child still running also gives 0, but with si_pid 0.
  return wait_child(P_PID, pid, &info, WEXITED | WNOHANG) == 0 && info.si_pid == pid;
}

bool no_live_child() {
  siginfo_t info{};
  // Without WEXITED zombies do not count, so ECHILD comes even while some stand unreaped.
  return wait_child(P_ALL, 0, &info, WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

}  // namespace vaxo
