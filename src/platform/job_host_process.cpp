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
#include "platform/folder_entries.hpp"
#include "platform/job_host.hpp"
#include "platform/job_host_wire.hpp"
#include "platform/job_reaper.hpp"
#include "platform/job_spawn.hpp"
#include "platform/job_tree.hpp"
#include "platform/proc_table.hpp"
#include "support/sanitizer_build.hpp"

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
// How often a reaper at work is looked at, and how long it may stay stopped
// (SIGSTOP) before it counts as lost.
constexpr int kReaperLookMs = 250;
constexpr auto kReaperStoppedLimit = std::chrono::seconds(1);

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

// A job, as the host knows it. While its reaper lives, the leader is the
// reaper's child; once the reaper was lost, it is the host's.
struct HostedJob {
  pid_t reaper = 0;  // 0: the reaper is gone and the host holds the job
  pid_t leader = 0;  // 0 until the reaper said which it started
  bool reported = false;
  bool released = false;
  bool owed_empty = false;  // held and lost: the program learns when nothing of it is left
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
      look_at_reapers();
      if (std::any_of(fds.begin() + static_cast<std::ptrdiff_t>(lines), fds.end(),
                      [](const pollfd& p) { return p.revents != 0; })) {
        hear_reapers();
      }
      // What the program said comes first: a job it released before its
      // reaper was lost is one whose leftovers are spared.
      if (!hear_program()) break;
      collect();  // also when the wait timed out: ends hidden behind a held leader, a stop round
      sweep_stopping_jobs();
      let_idle_reapers_go();
    }
    finish();
    return 0;
  }

 private:
  struct HostedReaper {
    UniqueFd pidfd;
    UniqueFd control;
    bool busy = false;
    std::uint64_t job = 0;  // the job at hand while busy
    std::optional<std::chrono::steady_clock::time_point> stopped_since;
    bool killed_stopped = false;  // killed here for staying stopped
    bool sweep = false;  // its job is being stopped: kill what lies below it
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
  };

  using Reapers = std::map<pid_t, HostedReaper>;

  // Every frame the program has sent so far, without waiting. False once its
  // socket has ended (or something else talks on it).
  bool hear_program() {
    for (;;) {
      pollfd p{socket_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) return true;
      std::optional<job_wire::Frame> frame = job_wire::receive_frame(socket_);
      if (!frame || !handle(*frame)) return false;
    }
  }

  bool handle(job_wire::Frame& frame) {
    job_wire::Reader r = frame.fields();
    switch (frame.type()) {
      case job_wire::Type::Spawn:
        // The reaper reads the launch (and refuses one it cannot read); the
        // job's line comes last.
        if (frame.fds.empty()) return false;  // not the program talking
        spawn(frame, r.u64());
        return true;
      case job_wire::Type::Release: {
        const std::uint64_t number = r.u64();
        if (!r.ok()) return false;
        release(number);
        return true;
      }
      default:
        return false;
    }
  }

  // The program let the job go. A reaper tells the host of its leader before
  // it tells the program, so a job without a leader here was given up before
  // it started: its reaper did not answer in time and counts as lost.
  void release(std::uint64_t number) {
    hear_reapers();
    const auto it = jobs_.find(number);
    if (it == jobs_.end()) return;  // its reaper is idle again, or its start failed
    HostedJob& job = it->second;
    job.released = true;
    job.owed_empty = false;
    if (job.reaper != 0 && job.leader == 0) {
      given_up_.insert(number);
      const auto reaper = reapers_.find(job.reaper);
      if (reaper != reapers_.end()) ::syscall(SYS_pidfd_send_signal, reaper->second.pidfd.get(), SIGKILL, nullptr, 0u);
      return;
    }
    // With its reaper alive, the entry stays until the reaper is idle: should
    // the reaper be lost before, what the command left running is spared.
    // A held leader is reaped by the next collect().
  }

  // Hands the launch, with the job's line, to an idle reaper (a new one when
  // none is), which answers the program on that line. Should that fail, the
  // host answers there itself.
  void spawn(job_wire::Frame& request, std::uint64_t number) {
    const auto refuse = [&](int error) {
      job_wire::Writer started(job_wire::Type::Started);
      started.i32(error);
      started.i32(-1);
      job_wire::send_frame(request.fds.back().get(), started);
    };
    hear_reapers();
    job_wire::Writer handed(job_wire::Type::Spawn);
    handed.fields(std::string_view(request.payload).substr(1));
    std::vector<int> fds;
    for (const UniqueFd& fd : request.fds) fds.push_back(fd.get());
    // An idle reaper may have been killed since it was last heard: the launch
    // goes to the next one, or to a new one; only a new one that cannot take
    // it refuses the start.
    Reapers::iterator reaper;
    for (;;) {
      reaper = std::find_if(reapers_.begin(), reapers_.end(), [](const auto& r) {
        return !r.second.busy && r.second.control && !r.second.stopped_since;
      });
      const bool fresh_one = reaper == reapers_.end();
      if (fresh_one) {
        Result<Reapers::iterator, int> made = add_reaper();
        if (!made) return refuse(made.error());
        reaper = *made;
      }
      if (job_wire::send_frame(reaper->second.control.get(), handed, fds)) break;
      reaper->second.control.reset();  // it has ended, or ends now
      if (fresh_one) return refuse(EPIPE);
    }
    reaper->second.busy = true;
    reaper->second.job = number;
    jobs_[number] = HostedJob{reaper->first};
    keep_a_reaper_ready();
  }

  // The next start should find an idle reaper: a fork made now, while the
  // reaper at hand starts its leader and the program reads the answer, is
  // not waited for by the next start. A failed fork is left to that start.
  void keep_a_reaper_ready() {
    for (const auto& [pid, reaper] : reapers_) {
      if (!reaper.busy && reaper.control && !reaper.stopped_since) return;
    }
    (void)add_reaper();
  }

  // A new idle reaper; error: the errno value of the failed fork.
  Result<Reapers::iterator, int> add_reaper() {
    Result<StartedReaper, int> fresh = fork_job_reaper();
    if (!fresh) return Result<Reapers::iterator, int>::failure(fresh.error());
    HostedReaper made;
    made.pidfd = std::move(fresh->pidfd);
    made.control = std::move(fresh->control);
    return reapers_.emplace(fresh->pid, std::move(made)).first;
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
      if (said[i++]) hear_all(reaper);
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

  void hear_all(HostedReaper& reaper) {
    while (reaper.control) {
      pollfd p{reaper.control.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      hear(reaper);
    }
  }

  void hear(HostedReaper& reaper) {
    std::optional<job_wire::Frame> frame = job_wire::receive_frame(reaper.control.get());
    job_wire::Reader r = frame ? frame->fields() : job_wire::Reader(std::string_view());
    const job_wire::Type type = frame ? frame->type() : job_wire::Type{};
    if (type == job_wire::Type::Started) {
      const int error = r.i32();
      const pid_t leader = r.i32();
      const std::uint64_t number = r.u64();
      const auto job = jobs_.find(number);
      if (!r.ok() || number != reaper.job || job == jobs_.end()) {
        reaper.control.reset();
      } else if (error != 0) {
        reaper.busy = false;
        jobs_.erase(job);
      } else {
        job->second.leader = leader;
      }
    } else if (type == job_wire::Type::Idle) {
      // Its job is over and the leader reaped.
      reaper.busy = false;
      jobs_.erase(reaper.job);
      given_up_.erase(reaper.job);
      reaper.job = 0;
      reaper.sweep = false;  // what it asked for was its last job's
      reaper.idle_since = std::chrono::steady_clock::now();
    } else if (type == job_wire::Type::Sweep) {
      reaper.sweep = reaper.busy;
    } else {
      reaper.control.reset();
    }
  }

  // A reaper that does not answer because it is stopped counts as lost once
  // it stays stopped past its limit: it is killed (SIGKILL ends a stopped
  // process too), and collect() takes its job over.
  void look_at_reapers() {
    const auto now = std::chrono::steady_clock::now();
    for (auto& [pid, reaper] : reapers_) {
      if (!reaper.busy || reaper.killed_stopped) continue;
      siginfo_t info{};
      const bool stopped = wait_for(pid, &info, WSTOPPED | WNOHANG | WNOWAIT | __WCLONE) == 0 && info.si_pid == pid;
      if (!stopped) {
        reaper.stopped_since.reset();
        continue;
      }
      if (!reaper.stopped_since) reaper.stopped_since = now;
      if (now - *reaper.stopped_since < kReaperStoppedLimit) continue;
      reaper.killed_stopped = true;
      ::syscall(SYS_pidfd_send_signal, reaper.pidfd.get(), SIGKILL, nullptr, 0u);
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
  // among them) were handed to the host. A held job's is ended here, and the
  // program is told; what a released job left running is spared, as its
  // reaper would have spared it. A leader the host holds is reported once it
  // ends and kept unreaped until released; an orphan is reaped.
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
    bool doomed = false;
    bool spared = false;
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
      hear_all(it->second);  // what it said before it ended
      if (it->second.busy) {  // it was killed at work
        if (adopt(it->second.job, it->second.killed_stopped)) {
          doomed = true;
        } else {
          spared = true;
        }
      }
      it = reapers_.erase(it);
    }
    if (spared) spare_new_orphans(doomed);  // (a held job's loss sets ending_orphans_ too)
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      HostedJob& job = it->second;
      if (job.reaper != 0 || job.leader == 0) {
        it = job.reaper == 0 && job.released ? jobs_.erase(it) : std::next(it);
        continue;
      }
      siginfo_t info{};
      if (job.released) {
        const int r = wait_for(job.leader, &info, WEXITED | WNOHANG);
        it = (r != 0 || info.si_pid == job.leader) ? jobs_.erase(it) : std::next(it);
        continue;
      }
      if (!job.reported && wait_for(job.leader, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == job.leader) {
        job.reported = true;
        job_wire::Writer exited(job_wire::Type::Exited);
        exited.u64(it->first);
        exited.i32(job.leader);
        exited.i32(info.si_code);
        exited.i32(info.si_status);
        job_wire::send_frame(socket_, exited);
      }
      ++it;
    }
    reap_orphans();
    if (ending_orphans_) end_orphans_round();
  }

  // The job of a reaper that was killed at work. True when it is to be ended
  // here: a job the program still holds (it is told at once), or a start it
  // gave up. A released job's remains are not.
  bool adopt(std::uint64_t number, bool stopped) {
    const auto it = jobs_.find(number);
    if (it == jobs_.end()) return false;
    HostedJob& job = it->second;
    const bool given_up = given_up_.erase(number) != 0;
    if (job.released && !given_up) {
      jobs_.erase(it);  // a leader still running is an orphan like the rest
      return false;
    }
    job.reaper = 0;
    ending_orphans_ = true;
    if (!job.released) {
      job.owed_empty = true;
      job_wire::Writer lost(job_wire::Type::ReaperLost);
      lost.u64(number);
      lost.u8(static_cast<std::uint8_t>(stopped ? job_wire::ReaperLoss::Stopped : job_wire::ReaperLoss::Ended));
      job_wire::send_frame(socket_, lost);
    }
    return true;
  }

  // Children of ours that a lost reaper of a released job handed over: left
  // running. Should a held job's reaper have been lost at the same moment, or
  // what an earlier one left still be ending, the two cannot be told apart,
  // and all of it is ended.
  void spare_new_orphans(bool doomed_too) {
    if (doomed_too || ending_orphans_) return;
    for (const ProcEntry& e : own_children()) {
      if (e.alive() && !reapers_.count(e.pid) && !held_leader(e.pid)) spared_.insert(e.pid);
    }
  }

  // The host's children as /proc lists them (none when it cannot be read):
  // the slow look, for what the kernel's waits cannot tell.
  static std::vector<ProcEntry> own_children() {
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return {};
    std::optional<std::vector<ProcEntry>> entries = scan_processes(proc.get());
    if (!entries) return {};
    const pid_t self = ::getpid();
    std::erase_if(*entries, [&](const ProcEntry& e) { return e.ppid != self; });
    return std::move(*entries);
  }

  bool held_leader(pid_t pid) const {
    for (const auto& [number, job] : jobs_) {
      if (job.reaper == 0 && job.leader == pid) return true;
    }
    return false;
  }

  // Reaps a child of ours that ended, by pid.
  void reap(pid_t pid) {
    siginfo_t reaped{};
    if (wait_for(pid, &reaped, WEXITED | WNOHANG) == 0 && reaped.si_pid == pid) spared_.erase(pid);
  }

  void reap_orphans() {
    for (;;) {
      siginfo_t info{};
      if (wait_for(P_ALL_CHILDREN, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        hidden_since_.reset();
        return;
      }
      if (held_leader(info.si_pid)) break;  // released ones are gone above
      reap(info.si_pid);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!hidden_since_) {
      hidden_since_ = now;
    } else if (now - *hidden_since_ >= kHiddenEndsLookInterval) {
      reap_orphans_by_proc();
      hidden_since_ = now;
    }
  }

  // Everything lost reapers of held jobs handed over is killed, round after
  // round, until the kernel finds no live child of the host but its reapers
  // (quiet children, which this wait passes by) and what is spared: then
  // every such job is empty.
  void end_orphans_round() {
    std::set<pid_t> kept = spared_;
    for (const auto& [pid, reaper] : reapers_) kept.insert(pid);
    siginfo_t info{};
    bool empty = wait_for(P_ALL_CHILDREN, &info, WSTOPPED | WCONTINUED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
    if (!empty) {
      const std::optional<std::size_t> signalled = kill_subtree_round(::getpid(), kept);
      empty = !spared_.empty() && signalled == std::size_t{0};
    }
    if (!empty) return;
    ending_orphans_ = false;
    for (auto& [number, job] : jobs_) {
      if (!job.owed_empty) continue;
      job.owed_empty = false;
      job_wire::Writer tree_empty(job_wire::Type::TreeEmpty);
      tree_empty.u64(number);
      job_wire::send_frame(socket_, tree_empty);
    }
  }

  // How long the loop may sleep: until the slow look is due, the next round
  // of ending orphans, the next look at the reapers at work, or an idle
  // reaper is to be let go; -1: nothing is due.
  int wait_ms() const {
    int ms = -1;
    const auto sooner = [&](int due) { ms = ms < 0 ? due : std::min(ms, due); };
    if (hidden_since_) {
      const auto due = *hidden_since_ + kHiddenEndsLookInterval - std::chrono::steady_clock::now();
      sooner(static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(due).count() + 1)));
    }
    if (ending_orphans_) sooner(kOrphanRoundMs);
    for (const auto& [pid, reaper] : reapers_) {
      if (reaper.busy && !reaper.killed_stopped) sooner(kReaperLookMs);
    }
    if (const auto due = idle_reaper_due()) {
      sooner(static_cast<int>(std::max<std::int64_t>(
          0, std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now()).count())));
    }
    return ms;
  }

  // Every child of ours that /proc names and that is no held leader, waited
  // for by pid (only the ended ones are reaped; reapers are not looked at).
  void reap_orphans_by_proc() {
    for (const ProcEntry& e : own_children()) {
      if (!held_leader(e.pid)) reap(e.pid);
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
  std::map<std::uint64_t, HostedJob> jobs_;
  Reapers reapers_;
  // Whether a lost reaper's orphans may still be alive.
  bool ending_orphans_ = false;
  // Jobs whose start the program gave up (their reapers are being killed).
  std::set<std::uint64_t> given_up_;
  // Children of ours that released jobs left running: never ended here.
  std::set<pid_t> spared_;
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

// The reapers are clones of the host that go on to allocate: sound only
// while the host has a single thread (no other thread can hold the
// allocator's lock at the clone), which a fresh image running nothing but
// this loop has (the program starts it with WebKit's allocator told to start
// no thread). A host with another thread (a library's constructor started
// one) does not serve: the program then runs its jobs without a host.
// ThreadSanitizer's runtime keeps a thread of its own, and takes every clone
// for a fork, locking its allocator around it.
bool job_host_single_threaded() {
  UniqueFd tasks(::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tasks) return false;
  long threads = 0;
  if (!each_folder_entry(tasks.get(), [&](const char*) { ++threads; })) return false;
#ifdef VAXO_THREAD_SANITIZER
  threads = std::min(threads, 1L);
#endif
  return threads == 1;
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
  if (!job_host_single_threaded()) ::_exit(5);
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
