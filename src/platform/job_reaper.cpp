#include "platform/job_reaper.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/job_host_wire.hpp"
#include "platform/job_tree.hpp"

namespace vaxo {

namespace {

// What the reaper gets when its parent, the host, ends. Any other sender is
// told apart by the parent still being the host.
constexpr int kHostEndedSignal = SIGUSR1;
// Between kill rounds while a stopped job still has live members.
constexpr int kStopRoundMs = 10;
// How often orphans that ended behind the held leader's zombie are looked for.
constexpr auto kHiddenEndsLookInterval = std::chrono::seconds(1);
// The reaper's own stack (in its copy of the host's memory; pages are touched
// only as it grows).
constexpr std::size_t kReaperStackBytes = 1 << 20;

int g_reaper_wake = -1;

extern "C" void job_reaper_on_signal(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(g_reaper_wake, &byte, 1);
  errno = saved;
}

int wait_child(idtype_t type, pid_t pid, siginfo_t* info, int options) {
  int r;
  do {
    r = ::waitid(type, static_cast<id_t>(pid), info, options);
  } while (r != 0 && errno == EINTR);
  return r;
}

// Closes every descriptor above 2 but those in `keep`.
void close_all_but(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 3;
  for (const int fd : keep) {
    if (fd < static_cast<int>(first)) continue;
    if (static_cast<unsigned>(fd) > first) ::syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0u);
    first = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, first, ~0U, 0u);
}

class ReaperLoop {
 public:
  ReaperLoop(int line, pid_t host) : line_(line), host_(host) {}

  int run(const ChildLaunch& launch) {
    int wake[2];
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_PDEATHSIG, kHostEndedSignal, 0, 0, 0) != 0 ||
        ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      report_start(errno, -1, -1);
      return 0;
    }
    wake_.reset(wake[0]);
    g_reaper_wake = wake[1];  // kept for the life of the process
    struct sigaction on_signal {};
    on_signal.sa_handler = job_reaper_on_signal;
    on_signal.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&on_signal.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // Only SIGKILL ends a reaper: the signals a command may send its parent
    // by habit are ignored (the leader gets every one back at its default).
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR2, SIGALRM}) ::sigaction(sig, &ignore, nullptr);
    ::sigaction(SIGCHLD, &on_signal, nullptr);
    ::sigaction(kHostEndedSignal, &on_signal, nullptr);

    Result<LaunchedChild, int> child = launch_child(launch);
    if (!child) {
      report_start(child.error(), -1, -1);
      return 0;
    }
    leader_ = child->pid;
    leader_fd_ = std::move(child->pidfd);
    report_start(0, leader_, leader_fd_.get());
    // The launch's descriptors (the command's pipe ends among them), the
    // host's socket and its other reapers' are not ours to hold.
    close_all_but({line_.get(), wake_.get(), wake[1], leader_fd_.get()});
    return serve();
  }

 private:
  void report_start(int error, pid_t pid, int pidfd) {
    job_wire::Writer w(job_wire::Type::Started);
    w.i32(error);
    w.i32(pid);
    job_wire::send_frame(line_.get(), w, pidfd >= 0 ? std::vector<int>{pidfd} : std::vector<int>{});
  }

  void send(const job_wire::Writer& w) {
    if (line_) job_wire::send_frame(line_.get(), w);
  }

  int serve() {
    for (;;) {
      settle();
      if (finished()) return 0;
      pollfd fds[3] = {{line_ ? line_.get() : -1, POLLIN, 0},
                       {wake_.get(), POLLIN, 0},
                       {leader_ended_ ? -1 : leader_fd_.get(), POLLIN, 0}};
      int timeout = stopping_ && !emptied_ ? kStopRoundMs : -1;
      if (hidden_since_) {
        const auto due = *hidden_since_ + kHiddenEndsLookInterval - std::chrono::steady_clock::now();
        const int ms = static_cast<int>(
            std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(due).count() + 1));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      }
      const int ready = ::poll(fds, 3, timeout);
      if (ready < 0 && errno != EINTR) return 1;
      if (ready <= 0) continue;
      if (fds[1].revents) {
        char drained[64];
        while (::read(wake_.get(), drained, sizeof drained) > 0) {
        }
      }
      if (fds[0].revents) read_line();
    }
  }

  void read_line() {
    std::optional<job_wire::Frame> frame = job_wire::receive_frame(line_.get());
    if (!frame) {
      // The program let go of the line without releasing the job: it has ended.
      line_.reset();
      if (!released_) stopping_ = true;
      return;
    }
    switch (frame->type()) {
      case job_wire::Type::Stop: stopping_ = true; break;
      case job_wire::Type::Release: released_ = true; break;
      default:  // not the program talking: as if it had gone
        line_.reset();
        if (!released_) stopping_ = true;
        break;
    }
  }

  // Everything that may have changed: ended children, the leader, the host,
  // and a stop in progress.
  void settle() {
    if (!leader_ended_) {
      siginfo_t info{};
      if (wait_child(P_PID, leader_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == leader_) {
        leader_ended_ = true;
        leader_fd_.reset();
        job_wire::Writer exited(job_wire::Type::Exited);
        exited.i32(leader_);
        exited.i32(info.si_code);
        exited.i32(info.si_status);
        send(exited);
      }
    }
    // The leader's pid is held for the program only while it holds the job.
    if (leader_ended_ && !leader_reaped_ && (released_ || !line_)) {
      siginfo_t info{};
      wait_child(P_PID, leader_, &info, WEXITED | WNOHANG);
      leader_reaped_ = true;
    }
    reap_orphans();
    if (!host_gone_ && ::getppid() != host_) {
      host_gone_ = true;
      // Without its host nothing would take the job over should this reaper
      // be killed: a job still held is stopped now. What a released job left
      // running stays, as it would with the host.
      if (!released_ && line_) {
        send(job_wire::Writer(job_wire::Type::HostLost));
        stopping_ = true;
      }
    }
    if (stopping_ && !emptied_) {
      if (job_empty()) {
        emptied_ = true;
        send(job_wire::Writer(job_wire::Type::TreeEmpty));
      } else {
        kill_round();
      }
    }
  }

  // Orphans that ended are reaped, found by peeking at the first ended child,
  // which costs nothing when none ended. The held leader's zombie, once
  // first, hides those that end after it: they are found by a look through
  // /proc, at most once a second while it stands first (a job's leader is
  // held only until the program has seen its end and lets the job go).
  void reap_orphans() {
    for (;;) {
      siginfo_t info{};
      if (wait_child(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        hidden_since_.reset();
        return;
      }
      if (info.si_pid == leader_ && !leader_reaped_) break;
      siginfo_t reaped{};
      wait_child(P_PID, info.si_pid, &reaped, WEXITED | WNOHANG);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!hidden_since_) {
      hidden_since_ = now;
      return;
    }
    if (now - *hidden_since_ < kHiddenEndsLookInterval) return;
    hidden_since_ = now;
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return;
    const auto entries = scan_processes(proc.get());
    if (!entries) return;
    const pid_t self = ::getpid();
    for (const ProcEntry& e : *entries) {
      if (e.ppid != self || e.pid == leader_ || e.alive()) continue;
      siginfo_t reaped{};
      wait_child(P_PID, e.pid, &reaped, WEXITED | WNOHANG);
    }
  }

  // No live process of the job: the leader has ended and the kernel finds no
  // live child (zombies are not looked at without WEXITED). A live descendant
  // anywhere below would have a live ancestor among the children, since a
  // process hands its children on before it turns into a zombie.
  bool job_empty() const {
    if (!leader_ended_) return false;
    siginfo_t info{};
    return wait_child(P_ALL, 0, &info, WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
  }

  void kill_round() {
    if (!leader_ended_) ::syscall(SYS_pidfd_send_signal, leader_fd_.get(), SIGKILL, nullptr, 0u);
    if (!leader_reaped_) ::kill(-leader_, SIGKILL);  // its group: the pid is still the leader's
    kill_subtree_round(::getpid(), {});
  }

  // Nobody holds the job any more and nothing of it is left, not even a zombie.
  bool finished() const {
    if (line_ && !released_) return false;
    siginfo_t info{};
    return wait_child(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
  }

  UniqueFd line_;
  const pid_t host_;
  UniqueFd wake_;
  pid_t leader_ = -1;
  UniqueFd leader_fd_;
  bool leader_ended_ = false;
  bool leader_reaped_ = false;
  bool released_ = false;
  bool stopping_ = false;
  bool emptied_ = false;
  bool host_gone_ = false;
  // Since when the held leader's zombie stands first among the ended
  // children; none when it does not.
  std::optional<std::chrono::steady_clock::time_point> hidden_since_;
};

struct ReaperArgs {
  const ChildLaunch* launch;
  int line;
  pid_t host;
};

int reaper_main(void* p) {
  const ReaperArgs* args = static_cast<const ReaperArgs*>(p);
  ::_exit(ReaperLoop(args->line, args->host).run(*args->launch));
}

}  // namespace

Result<StartedReaper, int> fork_job_reaper(const ChildLaunch& launch) {
  using R = Result<StartedReaper, int>;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return R::failure(errno);
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  void* stack = ::mmap(nullptr, kReaperStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return R::failure(errno);
  ReaperArgs args{&launch, theirs.get(), ::getpid()};
  int pidfd = -1;
  // A fork (its own copy of this memory, the stack included) that is a quiet
  // child: the host's waits for any child pass its reapers by, so the host
  // tells them from the orphans a lost reaper hands over. Through the C
  // library's clone, which sanitizers follow as a fork.
  const pid_t pid = ::clone(reaper_main, static_cast<char*>(stack) + kReaperStackBytes, CLONE_PIDFD, &args, &pidfd);
  const int error = errno;
  ::munmap(stack, kReaperStackBytes);
  if (pid < 0) return R::failure(error);
  return StartedReaper{pid, UniqueFd(pidfd), std::move(ours)};
}

}  // namespace vaxo
