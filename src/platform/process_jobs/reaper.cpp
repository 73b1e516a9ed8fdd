#include "platform/process_jobs/reaper.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <vector>

#include "platform/folder_entries.hpp"
#include "platform/poll_set.hpp"
#include "platform/process_jobs/child_ends.hpp"
#include "platform/process_jobs/child_launch.hpp"
#include "platform/process_jobs/job_tree.hpp"
#include "platform/process_jobs/wire.hpp"

namespace vaxo {

namespace {

// Between kill rounds while a stopped job still has live members and no
// host looks for them (a child that ends wakes the reaper at once).
constexpr int kStopRoundMs = 10;
// How long after its first kill round a stopping reaper asks the host to
// look for members that left the leader's group, and again after each ask
// while the job has live members; the rounds between wait for a child's end.
constexpr auto kSweepAskInterval = std::chrono::milliseconds(100);
// The reaper's own stack (in its copy of the host's memory; pages are touched
// only as it grows).
constexpr std::size_t kReaperStackBytes = 1 << 20;

// Closes every descriptor above 2 but those in `keep`. Where close_range is
// refused (an old kernel, a filter), the open ones are listed from
// /proc/self/fd, and failing that every number below the limit is closed.
void close_all_but(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned first = 3;
  bool closed = true;
  for (const int fd : keep) {
    if (fd < static_cast<int>(first)) continue;
    if (static_cast<unsigned>(fd) > first) {
      closed = ::syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0u) == 0 && closed;
    }
    first = static_cast<unsigned>(fd) + 1;
  }
  closed = ::syscall(SYS_close_range, first, ~0U, 0u) == 0 && closed;
  if (closed) return;
  const auto kept = [&](long fd) { return fd <= 2 || std::binary_search(keep.begin(), keep.end(), fd); };
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    const bool listed = each_folder_entry(dir, [&](const char* name) {
      const long fd = std::strtol(name, nullptr, 10);
      if (fd != dir && !kept(fd)) ::close(static_cast<int>(fd));
    });
    ::close(dir);
    if (listed) return;
  }
  rlimit limit{};
  const long top = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                       ? static_cast<long>(limit.rlim_cur)
                       : 65536;
  for (long fd = 3; fd < top; ++fd) {
    if (!kept(fd)) ::close(static_cast<int>(fd));
  }
}

ReaperStepHook g_between_reports = nullptr;

class ReaperLoop {
 public:
  explicit ReaperLoop(int control) : control_(control) {}

  // Serves one job after another, as the host hands them over, until the
  // host lets it go or ends.
  int run() {
    if (!become_reaper()) return 1;
    for (;;) {
      std::optional<job_wire::Frame> frame = job_wire::receive_frame(control_.get());
      if (!frame || frame->type() != job_wire::Type::Spawn || frame->fds.empty()) return 0;  // let go
      const Taken taken = take_job(std::move(*frame));
      if (taken == Taken::Failed) continue;
      if (taken == Taken::FailedWithoutHost) return 0;
      // Without a host nothing would take the job over: it is stopped now.
      if (taken == Taken::StartedWithoutHost) host_gone();
      if (!serve()) return 1;
      if (!control_ || !job_wire::send_frame(control_.get(), job_wire::Writer(job_wire::Type::Idle))) return 0;
    }
  }

 private:
  // The subreaper of what its jobs leave, ended only by SIGKILL, holding no
  // descriptor of the host's but its own control line.
  bool become_reaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // The signals a command may send its parent by habit are ignored (the
    // leader gets every one back at its default).
    for (const int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
      ::sigaction(sig, &ignore, nullptr);
    }
    // The host's socket and the other reapers' lines are not ours to hold.
    // A new reaper has no child yet, so no child's end is missed before its
    // own pipe replaces the host's.
    close_all_but({control_.get()});
    auto notified = notify_child_ends();
    if (!notified) return false;
    wake_ = std::move(*notified);
    return true;
  }

  enum class Taken { Started, StartedWithoutHost, Failed, FailedWithoutHost };

  // Starts the leader the host handed over, and says how it went: to the
  // host first, on the control line, so a reaper lost at any moment from
  // here on leaves a job the host knows and takes over; then to the program,
  // on the job's line, with the leader's pidfd. A failed start leaves this
  // reaper idle.
  Taken take_job(job_wire::Frame frame) {
    UniqueFd line = std::move(frame.fds.back());
    frame.fds.pop_back();
    const std::uint64_t number = frame.fields().u64();  // the job's, also when the rest is unreadable
    const std::optional<job_wire::SpawnRequest> request = job_wire::decode_spawn(frame);
    Result<LaunchedChild, int> child = request && request->fds_used == frame.fds.size()
                                           ? launch_child(request->launch)
                                           : Result<LaunchedChild, int>::failure(EINVAL);
    frame = {};  // the launch's descriptors (the command's pipe ends among them) are the leader's now
    const int error = child ? 0 : child.error();
    const pid_t leader = child ? child->pid : -1;
    const bool host_heard = job_wire::send_frame(control_.get(), job_wire::started(error, leader, number));
    if (g_between_reports) g_between_reports();
    job_wire::send_frame(line.get(), job_wire::started(error, leader),
                         child ? std::vector<int>{child->pidfd.get()} : std::vector<int>{});
    if (!child) return host_heard ? Taken::Failed : Taken::FailedWithoutHost;
    begin_job(std::move(line), child->pid, std::move(child->pidfd));
    return host_heard ? Taken::Started : Taken::StartedWithoutHost;
  }

  void begin_job(UniqueFd line, pid_t leader, UniqueFd leader_fd) {
    line_ = std::move(line);
    leader_ = leader;
    leader_fd_ = std::move(leader_fd);
    leader_ended_ = leader_killed_ = leader_reaped_ = released_ = stopping_ = emptied_ = blind_ = false;
    sweep_asked_.reset();
    stop_began_.reset();
    sweeps_itself_ = false;
  }

  void send(const job_wire::Writer& w) {
    if (line_ && !blind_) job_wire::send_frame(line_.get(), w);
  }

  // Until nothing of the job is left and nobody holds it. False when the
  // lines can no longer be watched: then the job has been stopped, and the
  // reaper ends so the host takes over what is left to say.
  bool serve() {
    for (;;) {
      settle();
      if (finished()) return true;
      pollfd fds[4] = {{line_ ? line_.get() : -1, POLLIN, 0},
                       {wake_.get(), POLLIN, 0},
                       {leader_ended_ ? -1 : leader_fd_.get(), POLLIN, 0},
                       {control_ ? control_.get() : -1, POLLIN, 0}};
      int timeout = stopping_ && !emptied_ ? round_wait_ms() : -1;
      if (const auto due = orphans_.look_due()) timeout = sooner_timeout(timeout, timeout_until(*due));
      const int ready = ::poll(fds, 4, timeout);
      if (ready < 0 && errno != EINTR) {
        stop_blind();
        return false;
      }
      if (ready <= 0) continue;
      if (fds[1].revents) drain_child_ends(wake_.get());
      if (fds[0].revents) read_line();
      if (fds[3].revents) host_gone();
    }
  }

  // Kills the job in rounds until it is empty, without a look at the lines,
  // and says nothing more on them: the leader's zombie is left for the host,
  // which takes the job over once this reaper has ended and reports it (should
  // the host be gone too, the job is still ended).
  void stop_blind() {
    blind_ = true;
    stopping_ = true;
    for (;;) {
      settle();
      if (emptied_) return;
      const timespec pause{0, kStopRoundMs * 1000000L};
      ::nanosleep(&pause, nullptr);
    }
  }

  void read_line() {
    std::optional<job_wire::Frame> frame = job_wire::receive_frame(line_.get());
    const job_wire::Type type = frame ? frame->type() : job_wire::Type{};
    if (type == job_wire::Type::Stop) {
      stopping_ = true;
    } else if (type == job_wire::Type::Release) {
      released_ = true;
    } else {
      // The program let go of the line without releasing the job (it has
      // ended), or something else is talking: the job is stopped.
      line_.reset();
      if (!released_) stopping_ = true;
    }
  }

  // The host says nothing to a reaper at work: its line ending means the
  // host has ended. Without it nothing would take the job over should this
  // reaper be killed, so a job still held is stopped now. What a released
  // job left running stays, as it would with the host.
  void host_gone() {
    control_.reset();
    if (!released_ && line_) {
      send(job_wire::Writer(job_wire::Type::HostLost));
      stopping_ = true;
    }
  }

  // Everything that may have changed: ended children, the leader, and a stop
  // in progress.
  void settle() {
    if (!leader_ended_) {
      siginfo_t info{};
      if (wait_child(P_PID, leader_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == leader_) {
        leader_ended_ = true;
        leader_killed_ = info.si_code == CLD_KILLED && info.si_status == SIGKILL;  // most likely by the stop
        leader_fd_.reset();
        send(job_wire::exited(info));
      }
    }
    // The leader's pid is held for the program only while it holds the job.
    if (leader_ended_ && !leader_reaped_ && (released_ || !line_) && !blind_) {
      reap_child(leader_);
      leader_reaped_ = true;
    }
    orphans_.reap([&](pid_t pid) { return pid == leader_ && !leader_reaped_; });
    if (stopping_ && !emptied_) {
      if (job_empty()) {
        emptied_ = true;
        send(job_wire::Writer(job_wire::Type::TreeEmpty));
      } else {
        kill_round();
      }
    }
  }

  // No live process of the job: the leader has ended and no child lives.
  bool job_empty() const { return leader_ended_ && no_live_child(); }

  // The leader and its group go at once; what left the group is found by a
  // look through /proc (sweep).
  void kill_round() {
    if (!leader_ended_) kill_by_pidfd(leader_fd_.get());
    if (!leader_reaped_) ::kill(-leader_, SIGKILL);  // its group: the pid is still the leader's
    sweep();
  }

  // Until the next kill round of a stop: the next ask to the host, or, with
  // no host, the next round of its own.
  int round_wait_ms() const {
    if (!control_ || !stop_began_ || sweeps_itself_) return kStopRoundMs;
    return timeout_until(std::max(*stop_began_, sweep_asked_.value_or(*stop_began_)) + kSweepAskInterval);
  }

  // A look through /proc costs every process on the machine, and many jobs
  // may stop at once: the host makes one look for all the reapers that ask,
  // and is asked again while the job has live members. Without a host the
  // reaper looks itself, every round.
  void sweep() {
    const auto now = std::chrono::steady_clock::now();
    if (!stop_began_) {
      stop_began_ = now;
      // A job whose leader had ended by itself is what the command left
      // behind, which most likely left the group: the reaper looks for it
      // at once, every round, as without a host (what many stops at once
      // meet are running commands).
      sweeps_itself_ = leader_ended_ && !leader_killed_;
    }
    if (control_ && !sweeps_itself_) {
      // Most jobs end with their group; the host is asked only about a job
      // still alive a while after.
      if (now - *stop_began_ < kSweepAskInterval || (sweep_asked_ && now - *sweep_asked_ < kSweepAskInterval)) return;
      if (job_wire::send_frame(control_.get(), job_wire::Writer(job_wire::Type::Sweep))) {
        sweep_asked_ = now;
        return;
      }
    }
    kill_subtree_round(::getpid(), {});
  }

  // Nobody holds the job any more and nothing of it is left, not even a zombie.
  bool finished() const {
    if (line_ && !released_) return false;
    siginfo_t info{};
    return wait_child(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT | __WALL) != 0 && errno == ECHILD;
  }

  UniqueFd control_;  // to the host
  UniqueFd wake_;
  UniqueFd line_;     // to the program, for the job at hand
  pid_t leader_ = -1;
  UniqueFd leader_fd_;
  bool leader_ended_ = false;
  bool leader_killed_ = false;
  bool leader_reaped_ = false;
  bool released_ = false;
  bool stopping_ = false;
  bool emptied_ = false;
  bool blind_ = false;  // the lines can no longer be watched (stop_blind)
  OrphanReaping orphans_;  // the held leader's zombie is kept
  // When the first kill round of the job at hand was made, and when the host
  // was last asked to sweep it.
  std::optional<std::chrono::steady_clock::time_point> stop_began_;
  bool sweeps_itself_ = false;  // it looks through /proc itself, every round
  std::optional<std::chrono::steady_clock::time_point> sweep_asked_;
};

int reaper_main(void* control) {
  ::_exit(ReaperLoop(*static_cast<const int*>(control)).run());
}

}  // namespace

void set_reaper_between_reports_hook(ReaperStepHook hook) { g_between_reports = hook; }

Result<StartedReaper, int> fork_job_reaper() {
  using R = Result<StartedReaper, int>;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return R::failure(errno);
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  void* stack = ::mmap(nullptr, kReaperStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return R::failure(errno);
  int control = theirs.get();
  int pidfd = -1;
  // A fork (its own copy of this memory, the stack included) that is a quiet
  // child: the host's waits for any child pass its reapers by, so the host
  // tells them from the orphans a lost reaper hands over. Through the C
  // library's clone, which sanitizers follow as a fork.
  const pid_t pid = ::clone(reaper_main, static_cast<char*>(stack) + kReaperStackBytes, CLONE_PIDFD, &control, &pidfd);
  const int error = errno;
  ::munmap(stack, kReaperStackBytes);
  if (pid < 0) return R::failure(error);
  return StartedReaper{pid, UniqueFd(pidfd), std::move(ours)};
}

}  // namespace vaxo
