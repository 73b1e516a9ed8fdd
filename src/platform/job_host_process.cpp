#include "platform/job_host_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "platform/child_ends.hpp"
#include "platform/job_host.hpp"
#include "platform/job_host_wire.hpp"
#include "platform/job_reaper.hpp"
#include "platform/job_spawn.hpp"
#include "platform/job_tree.hpp"
#include "platform/proc_table.hpp"

namespace vaxo {

namespace {

constexpr int kJobHostSocketFd = 0;
constexpr auto kJobHostFinalStopLimit = std::chrono::seconds(2);
constexpr auto kHiddenEndsLookInterval = std::chrono::seconds(1);
// Between rounds of ending what a lost reaper left.
constexpr int kOrphanRoundMs = 10;
// Idle reapers kept for the next jobs.
constexpr std::size_t kIdleReapers = 2;
// How long a reaper beyond those stays idle before it is let go: a reaper
// that ends tears down a copy of the host's memory, which many at once (a
// burst of commands that all ended) would do while other jobs still stop,
// and the next burst takes them up again.
constexpr auto kIdleGrace = std::chrono::seconds(2);
// Releases of leaders the host has not heard of yet, remembered at most.
constexpr std::size_t kReleasedEarlyLimit = 256;

// Which of `fds` can be read now, found with one poll (-1 never can). The
// host holds two descriptors per reaper, and there may be hundreds.
std::vector<bool> readable_now(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  p.reserve(fds.size());
  for (const int fd : fds) p.push_back({fd, POLLIN, 0});
  std::vector<bool> ready(fds.size(), false);
  int r;
  do {
    r = ::poll(p.data(), p.size(), 0);
  } while (r < 0 && errno == EINTR);
  for (std::size_t i = 0; r > 0 && i < p.size(); ++i) ready[i] = p[i].revents != 0;
  return ready;
}

// A job leader, as the host knows it. While its reaper lives, the leader is
// the reaper's child; once the reaper was lost, it is the host's.
struct HostedLeader {
  pid_t reaper = 0;  // 0: the reaper is gone and the host holds the leader
  bool reported = false;
  bool released = false;
};

class JobHostLoop {
 public:
  explicit JobHostLoop(int socket) : socket_(socket) {}

  int run() {
    auto notified = notify_child_ends();
    if (!notified) return 1;
    const UniqueFd child_ended = std::move(*notified);
    job_wire::Writer hello(job_wire::Type::Hello);
    hello.i32(::getpid());
    if (!job_wire::send_frame(socket_, hello)) return 1;

    std::vector<pollfd> fds;
    for (;;) {
      // The socket, ended orphans (SIGCHLD), each reaper's end (quiet
      // children send no signal: their pidfds tell) and what the reapers
      // say on their control lines (a reaper gone idle, a sweep asked for).
      fds.assign({{socket_, POLLIN, 0}, {child_ended.get(), POLLIN, 0}});
      for (const auto& [pid, reaper] : reapers_) fds.push_back({reaper.pidfd.get(), POLLIN, 0});
      const std::size_t lines = fds.size();
      for (const auto& [pid, reaper] : reapers_) fds.push_back({reaper.control ? reaper.control.get() : -1, POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), wait_ms());
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) {
        char drained[64];
        while (::read(child_ended.get(), drained, sizeof drained) > 0) {
        }
      }
      if (std::any_of(fds.begin() + static_cast<std::ptrdiff_t>(lines), fds.end(),
                      [](const pollfd& p) { return p.revents != 0; })) {
        hear_reapers();
      }
      collect();  // also when the wait timed out: ends hidden behind a held leader, a stop round
      sweep_stopping_jobs();
      let_idle_reapers_go();
      if (fds[0].revents) {
        std::optional<job_wire::Frame> frame = job_wire::receive_frame(socket_);
        if (!frame || !handle(*frame)) break;
      }
    }
    finish();
    return 0;
  }

 private:
  struct HostedReaper {
    UniqueFd pidfd;
    UniqueFd control;
    bool busy = false;
    pid_t leader = 0;  // the job at hand, once the reaper has said it started
    bool sweep = false;  // its job is being stopped: kill what lies below it
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  };

  bool handle(job_wire::Frame& frame) {
    job_wire::Reader r = frame.fields();
    switch (frame.type()) {
      case job_wire::Type::Spawn:
        // The reaper reads the launch (and refuses one it cannot read); the
        // job's line comes last.
        if (frame.fds.empty()) return false;  // not the program talking
        spawn(frame);
        return true;
      case job_wire::Type::Release: {
        const pid_t pid = r.i32();
        if (!r.ok()) return false;
        hear_reapers();
        const auto it = leaders_.find(pid);
        if (it == leaders_.end()) {
          if (released_early_.size() < kReleasedEarlyLimit) released_early_.insert(pid);
          return true;
        }
        if (it->second.reaper != 0) {
          leaders_.erase(it);  // its reaper reaps it
        } else {
          it->second.released = true;
          owed_empty_.erase(pid);
          collect();
        }
        return true;
      }
      default:
        return false;
    }
  }

  // Hands the launch, with the job's line, to an idle reaper (a new one when
  // none is), which answers the program on that line. Should that fail, the
  // host answers there itself.
  void spawn(job_wire::Frame& request) {
    const auto refuse = [&](int error) {
      job_wire::Writer started(job_wire::Type::Started);
      started.i32(error);
      started.i32(-1);
      job_wire::send_frame(request.fds.back().get(), started);
    };
    hear_reapers();
    auto reaper = std::find_if(reapers_.begin(), reapers_.end(),
                               [](const auto& r) { return !r.second.busy && r.second.control; });
    if (reaper == reapers_.end()) {
      Result<StartedReaper, int> fresh = fork_job_reaper();
      if (!fresh) return refuse(fresh.error());
      reaper = reapers_.emplace(fresh->pid, HostedReaper{std::move(fresh->pidfd), std::move(fresh->control)}).first;
    }
    job_wire::Writer handed(job_wire::Type::Spawn);
    handed.fields(std::string_view(request.payload).substr(1));
    std::vector<int> fds;
    for (const UniqueFd& fd : request.fds) fds.push_back(fd.get());
    if (!job_wire::send_frame(reaper->second.control.get(), handed, fds)) {
      reaper->second.control.reset();  // it has ended, or ends now
      return refuse(EPIPE);
    }
    reaper->second.busy = true;
    reaper->second.leader = 0;
    keep_a_reaper_ready();
  }

  // The next start should find an idle reaper: a fork made now, while the
  // reaper at hand starts its leader and the program reads the answer, is
  // not waited for by the next start. A failed fork is left to that start.
  void keep_a_reaper_ready() {
    for (const auto& [pid, reaper] : reapers_) {
      if (!reaper.busy && reaper.control) return;
    }
    Result<StartedReaper, int> fresh = fork_job_reaper();
    if (fresh) reapers_.emplace(fresh->pid, HostedReaper{std::move(fresh->pidfd), std::move(fresh->control)});
  }

  // What the reapers said on their control lines so far, without blocking:
  // how a leader's start went, that a reaper is idle again, or that it has
  // ended.
  void hear_reapers() {
    std::vector<int> lines;
    for (const auto& [pid, reaper] : reapers_) lines.push_back(reaper.control ? reaper.control.get() : -1);
    const std::vector<bool> said = readable_now(lines);
    std::size_t i = 0;
    for (auto& [pid, reaper] : reapers_) {
      if (said[i++]) hear_all(pid, reaper);
    }
  }

  // A few idle reapers are kept for the next jobs; more are let go once
  // idle for a while, the longest idle first.
  void let_idle_reapers_go() {
    std::vector<HostedReaper*> idle;
    for (auto& [pid, reaper] : reapers_) {
      if (!reaper.busy && reaper.control) idle.push_back(&reaper);
    }
    if (idle.size() <= kIdleReapers) return;
    std::sort(idle.begin(), idle.end(), [](const HostedReaper* a, const HostedReaper* b) { return a->idle_since < b->idle_since; });
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < idle.size() - kIdleReapers && now - idle[i]->idle_since >= kIdleGrace; ++i) {
      idle[i]->control.reset();
    }
  }

  // When let_idle_reapers_go has a reaper to let go; none when it has not.
  std::optional<std::chrono::steady_clock::time_point> idle_reaper_due() const {
    std::vector<std::chrono::steady_clock::time_point> since;
    for (const auto& [pid, reaper] : reapers_) {
      if (!reaper.busy && reaper.control) since.push_back(reaper.idle_since);
    }
    if (since.size() <= kIdleReapers) return std::nullopt;
    return *std::min_element(since.begin(), since.end()) + kIdleGrace;
  }

  void hear_all(pid_t pid, HostedReaper& reaper) {
    while (reaper.control) {
      pollfd p{reaper.control.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      hear(pid, reaper);
    }
  }

  void hear(pid_t pid, HostedReaper& reaper) {
    std::optional<job_wire::Frame> frame = job_wire::receive_frame(reaper.control.get());
    job_wire::Reader r = frame ? frame->fields() : job_wire::Reader(std::string_view());
    const job_wire::Type type = frame ? frame->type() : job_wire::Type{};
    if (type == job_wire::Type::Started) {
      const int error = r.i32();
      const pid_t leader = r.i32();
      if (!r.ok()) {
        reaper.control.reset();
      } else if (error != 0) {
        reaper.busy = false;
      } else {
        reaper.leader = leader;
        // The program may have let the job go before the host heard of it.
        if (released_early_.erase(leader) == 0) leaders_.emplace(leader, HostedLeader{pid});
      }
    } else if (type == job_wire::Type::Idle) {
      reaper.busy = false;
      reaper.leader = 0;
      reaper.sweep = false;  // what it asked for was its last job's
      reaper.idle_since = std::chrono::steady_clock::now();
    } else if (type == job_wire::Type::Sweep) {
      reaper.sweep = reaper.busy;
    } else {
      reaper.control.reset();
    }
  }

  // One look through /proc for every reaper whose job is being stopped:
  // everything below them is killed. A reaper hears of no new job before
  // the host has heard it go idle, which clears its ask, so what lies below
  // it here is the stopped job's.
  void sweep_stopping_jobs() {
    std::set<pid_t> roots;
    for (auto& [pid, reaper] : reapers_) {
      if (reaper.sweep) roots.insert(pid);
      reaper.sweep = false;
    }
    if (!roots.empty()) kill_subtrees_round(roots);
  }

  // Every ended child of ours. A reaper that ended while idle left nothing
  // behind; one that ended at work was killed, and its children (the leader
  // among them) were handed to the host: that job is ended here, and so is
  // everything else such a reaper left. A leader the host holds is reported
  // once it ends and kept unreaped until released; an orphan is reaped.
  //
  // Reapers are quiet children, looked at by pid. Leaders are looked at by
  // pid. Anything else that ended is found by peeking at the first ended
  // child (waitid on any child, without reaping), which costs nothing when no
  // orphan ended; but a held leader's zombie, once first, hides what ended
  // after it. Those are found by a look through /proc (a few milliseconds on
  // a busy machine), done at most once a second and only while such a leader
  // stands first: the program releases a leader as soon as its job is gone,
  // and the release collects again.
  void collect() {
    std::vector<int> pidfds;
    for (const auto& [pid, reaper] : reapers_) pidfds.push_back(reaper.pidfd.get());
    const std::vector<bool> ended = readable_now(pidfds);
    std::size_t i = 0;
    for (auto it = reapers_.begin(); it != reapers_.end();) {
      siginfo_t info{};
      if (!ended[i++] || wait_for(it->first, &info, WEXITED | WNOHANG | __WCLONE) != 0 || info.si_pid != it->first) {
        ++it;
        continue;
      }
      hear_all(it->first, it->second);  // what it said before it ended
      if (it->second.busy) adopt(it->second.leader);  // it was killed at work
      it = reapers_.erase(it);
    }
    for (auto it = leaders_.begin(); it != leaders_.end();) {
      if (it->second.reaper != 0) {
        ++it;
        continue;
      }
      siginfo_t info{};
      if (it->second.released) {
        const int r = wait_for(it->first, &info, WEXITED | WNOHANG);
        it = (r != 0 || info.si_pid == it->first) ? leaders_.erase(it) : std::next(it);
        continue;
      }
      if (!it->second.reported && wait_for(it->first, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == it->first) {
        it->second.reported = true;
        job_wire::Writer exited(job_wire::Type::Exited);
        exited.i32(it->first);
        exited.i32(info.si_code);
        exited.i32(info.si_status);
        job_wire::send_frame(socket_, exited);
      }
      ++it;
    }
    reap_orphans();
    if (ending_orphans_) end_orphans_round();
  }

  // The job of a reaper that was killed: its leader is the host's now.
  void adopt(pid_t leader) {
    ending_orphans_ = true;
    if (leader == 0) return;  // killed before it said which leader it started
    const auto it = leaders_.find(leader);
    if (it == leaders_.end()) return;  // released already: the reaper had reaped it
    it->second.reaper = 0;
    if (!it->second.released) owed_empty_.insert(leader);
  }

  void reap_orphans() {
    for (;;) {
      siginfo_t info{};
      if (wait_for(P_ALL_CHILDREN, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        hidden_since_.reset();
        return;
      }
      if (leaders_.count(info.si_pid)) break;  // a held leader (released ones are gone above)
      siginfo_t reaped{};
      wait_for(info.si_pid, &reaped, WEXITED | WNOHANG);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!hidden_since_) {
      hidden_since_ = now;
    } else if (now - *hidden_since_ >= kHiddenEndsLookInterval) {
      reap_orphans_by_proc();
      hidden_since_ = now;
    }
  }

  // Everything lost reapers handed over is killed, round after round, until
  // the kernel finds no live child of the host but its reapers (quiet
  // children, which this wait passes by): then every such job is empty.
  void end_orphans_round() {
    siginfo_t info{};
    if (wait_for(P_ALL_CHILDREN, &info, WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
      ending_orphans_ = false;
      for (const pid_t leader : owed_empty_) {
        job_wire::Writer empty(job_wire::Type::TreeEmpty);
        empty.i32(leader);
        job_wire::send_frame(socket_, empty);
      }
      owed_empty_.clear();
      return;
    }
    std::set<pid_t> reapers;
    for (const auto& [pid, reaper] : reapers_) reapers.insert(pid);
    kill_subtree_round(::getpid(), reapers);
  }

  // How long the loop may sleep: until the slow look is due, the next round
  // of ending orphans, or an idle reaper is to be let go; -1: nothing is due.
  int wait_ms() const {
    int ms = -1;
    if (hidden_since_) {
      const auto due = *hidden_since_ + kHiddenEndsLookInterval - std::chrono::steady_clock::now();
      ms = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(due).count() + 1));
    }
    if (ending_orphans_) ms = ms < 0 ? kOrphanRoundMs : std::min(ms, kOrphanRoundMs);
    if (const auto due = idle_reaper_due()) {
      const int idle_ms = static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now()).count()));
      ms = ms < 0 ? idle_ms : std::min(ms, idle_ms);
    }
    return ms;
  }

  // Every child of ours that /proc names and that is no leader, waited for by
  // pid (only the ended ones are reaped; reapers are not looked at).
  void reap_orphans_by_proc() {
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return;
    const std::optional<std::vector<ProcEntry>> entries = scan_processes(proc.get());
    if (!entries) return;
    const pid_t self = ::getpid();
    for (const ProcEntry& e : *entries) {
      if (e.ppid != self || leaders_.count(e.pid)) continue;
      siginfo_t info{};
      wait_for(e.pid, &info, WEXITED | WNOHANG);
    }
  }

  static constexpr pid_t P_ALL_CHILDREN = 0;

  static int wait_for(pid_t pid, siginfo_t* info, int options) {
    return wait_child(pid == P_ALL_CHILDREN ? P_ALL : P_PID, pid, info, options);
  }

  // The program is gone. Each reaper sees its lines close and ends its own
  // job (an idle one ends); what lost reapers left is ended here, within a
  // bound.
  void finish() {
    const auto deadline = std::chrono::steady_clock::now() + kJobHostFinalStopLimit;
    for (auto& [pid, reaper] : reapers_) reaper.control.reset();
    collect();
    while (ending_orphans_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kOrphanRoundMs));
      collect();
    }
  }

  int socket_;
  std::map<pid_t, HostedLeader> leaders_;
  std::map<pid_t, HostedReaper> reapers_;
  // Whether a lost reaper's orphans may still be alive.
  bool ending_orphans_ = false;
  // Leaders the program released before their reaper told the host of them.
  std::set<pid_t> released_early_;
  // Leaders of held jobs whose reaper was lost: the program learns when
  // nothing of them is left.
  std::set<pid_t> owed_empty_;
  // Since when a held leader's zombie stands first among the ended
  // children; none when it does not.
  std::optional<std::chrono::steady_clock::time_point> hidden_since_;
};

// Descriptor 0 must be a Unix socket whose other end the parent made.
bool job_host_parent_holds_socket(int fd) {
  int type = 0;
  socklen_t len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  sockaddr_storage addr{};
  len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) return false;
  ucred cred{};
  len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  // A socketpair carries its maker's credentials: the program that started us.
  return cred.pid == ::getppid() && cred.uid == ::getuid();
}

}  // namespace

void collect_inherited_children() {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return;
  const auto entries = scan_processes(proc.get());
  if (!entries) return;
  const pid_t self = ::getpid();
  for (const ProcEntry& e : *entries) {
    if (e.ppid != self) continue;
    try {
      std::thread([pid = e.pid] {
        siginfo_t info{};
        wait_child(P_PID, pid, &info, WEXITED);
      }).detach();
    } catch (const std::system_error&) {
      return;
    }
  }
}

void run_job_host_if_asked() {
  const char* asked = std::getenv(std::string(kJobHostMarker).c_str());
  if (!asked || std::strcmp(asked, "1") != 0) return;
  if (!job_host_parent_holds_socket(kJobHostSocketFd)) ::_exit(2);
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ::_exit(3);
  // Our own socket end moves off descriptor 0, which children get from their launch.
  const int socket = ::fcntl(kJobHostSocketFd, F_DUPFD_CLOEXEC, 3);
  if (socket < 0) ::_exit(4);
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, kJobHostSocketFd) < 0) ::_exit(4);
  ::close(null_fd);
  ::_exit(JobHostLoop(socket).run());
}

}  // namespace vaxo
