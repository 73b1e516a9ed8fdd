#include "platform/process_jobs/host_process.hpp"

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

#include "platform/folder_entries.hpp"
#include "platform/poll_set.hpp"
#include "platform/process_jobs/child_ends.hpp"
#include "platform/process_jobs/job_tree.hpp"
#include "platform/process_jobs/proc_table.hpp"
#include "platform/process_jobs/reaper_pool.hpp"
#include "platform/process_jobs/wire.hpp"
#include "support/sanitizer_build.hpp"

namespace vaxo {

namespace {

constexpr int kJobHostSocketFd = 0;
constexpr auto kJobHostFinalStopLimit = std::chrono::seconds(2);
// Between rounds of ending what a lost reaper left.
constexpr int kOrphanRoundMs = 10;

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
      const std::size_t lines = pool_.watch(fds);
      const int ready = ::poll(fds.data(), fds.size(), wait_ms());
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) drain_child_ends(child_ended.get());
      pool_.look_at_stopped();
      if (std::any_of(fds.begin() + static_cast<std::ptrdiff_t>(lines), fds.end(),
                      [](const pollfd& p) { return p.revents != 0; })) {
        hear_reapers();
      }
      // What the program said comes first: a job it released before its
      // reaper was lost is one whose leftovers are spared.
      if (!hear_program()) break;
      collect();  // also when the wait timed out: ends hidden behind a held leader, a stop round
      pool_.sweep();
      pool_.let_idle_go();
    }
    finish();
    return 0;
  }

 private:
  using Reaper = ReaperPool::Reaper;

  // Every frame the program has sent so far, without waiting. False once its
  // socket has ended (or something else talks on it).
  bool hear_program() {
    while (readable_now(socket_)) {
      std::optional<job_wire::Frame> frame = job_wire::receive_frame(socket_);
      if (!frame || !handle(*frame)) return false;
    }
    return true;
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
      pool_.kill(job.reaper);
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
      job_wire::send_frame(request.fds.back().get(), job_wire::started(error, -1));
    };
    hear_reapers();
    job_wire::Writer handed(job_wire::Type::Spawn);
    handed.fields(std::string_view(request.payload).substr(1));
    std::vector<int> fds;
    for (const UniqueFd& fd : request.fds) fds.push_back(fd.get());
    const Result<pid_t, int> reaper = pool_.hand(number, handed, fds);
    if (!reaper) return refuse(reaper.error());
    jobs_[number] = HostedJob{*reaper};
    // A fork made now, while the reaper at hand starts its leader and the
    // program reads the answer, is not waited for by the next start.
    pool_.keep_one_ready();
  }

  // What the reapers said on their control lines so far, without blocking:
  // how a leader's start went, that a reaper is idle again, or that it has
  // ended.
  void hear_reapers() {
    std::vector<int> lines;
    for (const auto& [pid, reaper] : pool_.reapers()) lines.push_back(reaper.control ? reaper.control.get() : -1);
    const std::vector<bool> said = readable_now(lines);
    std::size_t i = 0;
    for (auto& [pid, reaper] : pool_.reapers()) {
      if (said[i++]) hear_all(reaper);
    }
  }

  void hear_all(Reaper& reaper) {
    while (reaper.control && readable_now(reaper.control.get())) hear(reaper);
  }

  void hear(Reaper& reaper) {
    std::optional<job_wire::Frame> frame = job_wire::receive_frame(reaper.control.get());
    job_wire::Reader r = frame ? frame->fields() : job_wire::Reader(std::string_view());
    const job_wire::Type type = frame ? frame->type() : job_wire::Type{};
    if (type == job_wire::Type::Started) {
      const std::optional<job_wire::Start> start = job_wire::read_started(r);
      const std::uint64_t number = r.u64();
      const auto job = jobs_.find(number);
      if (!start || !r.ok() || number != reaper.job || job == jobs_.end()) {
        reaper.control.reset();
      } else if (start->error != 0) {
        jobs_.erase(job);
        reaper.idle();
      } else {
        job->second.leader = start->leader;
      }
    } else if (type == job_wire::Type::Idle) {
      // Its job is over and the leader reaped.
      jobs_.erase(reaper.job);
      given_up_.erase(reaper.job);
      reaper.idle();
    } else if (type == job_wire::Type::Sweep) {
      reaper.sweep = reaper.busy;
    } else {
      reaper.control.reset();
    }
  }

  // Every ended child of ours: lost reapers first (their jobs come to the
  // host), then the leaders the host holds, then the orphans; and a round of
  // ending what lost reapers of held jobs left.
  void collect() {
    collect_lost_reapers();
    report_held_leaders();
    orphans_.reap([&](pid_t pid) { return held_leader(pid); }, [&](pid_t pid) { spared_.erase(pid); });
    if (ending_orphans_) end_orphans_round();
  }

  // Reapers are quiet children, looked at by pid. One that ended while idle
  // left nothing behind; one that ended at work was killed, and its children
  // (the leader among them) were handed to the host. A held job's is ended
  // here, and the program is told; what a released job left running is
  // spared, as its reaper would have spared it.
  void collect_lost_reapers() {
    bool doomed = false;
    bool spared = false;
    ReaperPool::Reapers& reapers = pool_.reapers();
    std::vector<int> pidfds;
    for (const auto& [pid, reaper] : reapers) pidfds.push_back(reaper.pidfd.get());
    const std::vector<bool> ended = readable_now(pidfds);
    std::size_t i = 0;
    for (auto it = reapers.begin(); it != reapers.end();) {
      siginfo_t info{};
      const bool reaped = ended[i++] && wait_child(P_PID, it->first, &info, WEXITED | WNOHANG | __WCLONE) == 0 &&
                          info.si_pid == it->first;
      if (!reaped) {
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
      it = reapers.erase(it);
    }
    if (spared) spare_new_orphans(doomed);  // (a held job's loss sets ending_orphans_ too)
  }

  // A leader the host holds (its reaper was lost) is reported once it ends
  // and kept unreaped until released, which reaps it. Its zombie, once first
  // among the ended children, hides the orphans that end after it: the
  // program releases a leader as soon as its job is gone, and the release
  // collects again.
  void report_held_leaders() {
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      HostedJob& job = it->second;
      if (job.reaper != 0 || job.leader == 0) {
        it = job.reaper == 0 && job.released ? jobs_.erase(it) : std::next(it);
        continue;
      }
      siginfo_t info{};
      if (job.released) {
        const int r = wait_child(P_PID, job.leader, &info, WEXITED | WNOHANG);
        it = (r != 0 || info.si_pid == job.leader) ? jobs_.erase(it) : std::next(it);
        continue;
      }
      if (!job.reported && wait_child(P_PID, job.leader, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == job.leader) {
        job.reported = true;
        job_wire::send_frame(socket_, job_wire::exited(it->first, info));
      }
      ++it;
    }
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
      job_wire::send_frame(socket_, job_wire::reaper_lost(number, stopped ? job_wire::ReaperLoss::Stopped
                                                                          : job_wire::ReaperLoss::Ended));
    }
    return true;
  }

  // Children of ours that a lost reaper of a released job handed over: left
  // running. Should a held job's reaper have been lost at the same moment, or
  // what an earlier one left still be ending, the two cannot be told apart,
  // and all of it is ended.
  void spare_new_orphans(bool doomed_too) {
    if (doomed_too || ending_orphans_) return;
    for (const ProcEntry& e : children_of(::getpid())) {
      if (e.alive() && !pool_.is_reaper(e.pid) && !held_leader(e.pid)) spared_.insert(e.pid);
    }
  }

  bool held_leader(pid_t pid) const {
    for (const auto& [number, job] : jobs_) {
      if (job.reaper == 0 && job.leader == pid) return true;
    }
    return false;
  }

  // Everything lost reapers of held jobs handed over is killed, round after
  // round, until the kernel finds no live child of the host but its reapers
  // (quiet children, which this wait passes by) and what is spared: then
  // every such job is empty.
  void end_orphans_round() {
    std::set<pid_t> kept = spared_;
    for (const auto& [pid, reaper] : pool_.reapers()) kept.insert(pid);
    bool empty = no_live_child();
    if (!empty) {
      const std::optional<std::size_t> signalled = kill_subtree_round(::getpid(), kept);
      empty = !spared_.empty() && signalled == std::size_t{0};
    }
    if (!empty) return;
    ending_orphans_ = false;
    for (auto& [number, job] : jobs_) {
      if (!job.owed_empty) continue;
      job.owed_empty = false;
      job_wire::send_frame(socket_, job_wire::tree_empty(number));
    }
  }

  // How long the loop may sleep: until the slow look is due, the next round
  // of ending orphans, the next look at the reapers at work, or an idle
  // reaper is to be let go; -1: nothing is due.
  int wait_ms() const {
    int ms = -1;
    if (const auto due = orphans_.look_due()) ms = sooner_timeout(ms, timeout_until(*due));
    if (ending_orphans_) ms = sooner_timeout(ms, kOrphanRoundMs);
    return sooner_timeout(ms, pool_.wait_ms());
  }

  // The program is gone. Each reaper sees its lines close and ends its own
  // job (an idle one ends); what lost reapers left is ended here, within a
  // bound.
  void finish() {
    const auto deadline = std::chrono::steady_clock::now() + kJobHostFinalStopLimit;
    for (auto& [pid, reaper] : pool_.reapers()) reaper.control.reset();
    collect();
    while (ending_orphans_ && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kOrphanRoundMs));
      collect();
    }
  }

  int socket_;
  std::map<std::uint64_t, HostedJob> jobs_;
  ReaperPool pool_;
  // Whether a lost reaper's orphans may still be alive.
  bool ending_orphans_ = false;
  // Jobs whose start the program gave up (their reapers are being killed).
  std::set<std::uint64_t> given_up_;
  // Children of ours that released jobs left running: never ended here.
  std::set<pid_t> spared_;
  OrphanReaping orphans_;  // held leaders' zombies are kept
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
  for (const ProcEntry& e : children_of(::getpid())) {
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
