#include "platform/process_job.hpp"
#include "support/posix_path.hpp"

#include "platform/environment.hpp"
#include "platform/poll_set.hpp"
#include "platform/proc_table.hpp"
#include "platform/exit_code.hpp"
#include "platform/job_host_wire.hpp"
#include "platform/job_spawn.hpp"
#include "platform/job_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <thread>

#include "support/logger.hpp"
#include "support/os_error.hpp"
#include "support/watch.hpp"

namespace vaxo {

namespace {

constexpr std::string_view kSpawnFailed = "Failed to spawn: ";

Error spawn_error(std::string_view reason) { return err(std::string(kSpawnFailed) + std::string(reason)); }


// --- The real job ---

class RealProcessJob final : public ProcessJob {
 public:
  RealProcessJob(pid_t pid, UniqueFd pidfd, std::optional<JobGroup> group, std::string token)
      : pid_(pid), pidfd_(std::move(pidfd)), group_(std::move(group)), token_(std::move(token)) {}

  // A job of the job host whose start was asked for and not yet heard.
  RealProcessJob(std::string token, std::shared_ptr<JobHostLink> link, JobHostLink::PendingStart pending)
      : pid_(-1),
        token_(std::move(token)),
        link_(std::move(link)),
        host_job_(pending.job),
        watch_(pending.watch),
        pending_(std::move(pending)) {}

  ~RealProcessJob() override {
    pidfd_.reset();
    if (link_) {  // its reaper's (or the host's) child: reaped there once it has ended
      if (reaper_) job_wire::send_frame(reaper_.get(), job_wire::Writer(job_wire::Type::Release));
      reaper_.reset();
      link_->release(host_job_);
      return;
    }
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return;  // reaped now (or not ours to reap)
    // The leader still runs (its stop was not confirmed): reap it whenever it
    // ends, so it does not stay a zombie. Nothing signals this pid any more.
    try {
      std::thread([pid = pid_] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      log::warn(kLogTarget, "command process {} is left unreaped", pid_);
    }
  }

  Status finish_start() override {
    if (!pending_) return {};
    Result<JobHostLink::Leader> leader = link_->finish_spawn(std::move(*pending_));
    pending_.reset();
    if (!leader) return err(leader.error());
    pid_ = leader->pid;
    pidfd_ = std::move(leader->pidfd);
    reaper_ = std::move(leader->reaper);
    return {};
  }

  pid_t leader_pid() const override { return pid_; }
  int leader_exit_fd() const override {
    if (reaper_) return reaper_.get();
    return watch_ ? watch_->fd() : pidfd_.get();
  }
  int tree_change_fd() const override {
    if (group_) return group_->events_fd();
    return reaper_ ? reaper_.get() : -1;  // the reaper says TreeEmpty there
  }
  short tree_change_events() const override { return group_ ? POLLPRI : POLLIN; }
  bool rounds_on_change_only() const override { return !group_ && reaper_; }

  LeaderStatus leader_status() override {
    if (exited_) return *exited_;
    if (watch_) return hosted_leader_status();
    siginfo_t info{};
    int r;
    // WNOWAIT: the leader stays a zombie until the job ends, keeping its pid.
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return {LeaderStatus::Kind::Failed, 0, last_os_error_text()};
    if (info.si_pid == 0) return {};
    LeaderStatus s;
    s.kind = LeaderStatus::Kind::Exited;
    s.exit_code = exit_code_of(info.si_code != CLD_EXITED, info.si_status, terminated_);
    s.signaled = info.si_code != CLD_EXITED;
    s.status = info.si_status;
    exited_ = s;
    return s;
  }

  TreeRound terminate_round() override {
    terminated_ = true;
    if (group_) return group_round();
    return watch_ ? hosted_round() : scan_round();
  }

  // A command that ended by itself before anything was lost keeps its exit.
  // A lost reaper's job is described once the host has said why (or is lost
  // too).
  std::optional<std::string> lost() override {
    if (!watch_) return std::nullopt;
    read_reaper();
    if (own_exit_) return std::nullopt;
    if (host_lost_) return link_->lost_reason();
    if (!reaper_lost_) return std::nullopt;
    const LeaderWatch::Now now = watch_->now();
    if (now.reaper_lost) return *now.reaper_lost;
    if (now.state == LeaderWatch::State::Lost) return std::string(kJobHostAndReaperLost);
    return std::nullopt;
  }

  LeaderProbe probe_leader() override {
    if (watch_ || !pidfd_) {
      const LeaderStatus s = leader_status();
      if (s.kind == LeaderStatus::Kind::Failed) return LeaderProbe::Failed;
      return s.kind == LeaderStatus::Kind::Exited ? LeaderProbe::Exited : LeaderProbe::Running;
    }
    pollfd p{pidfd_.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return LeaderProbe::Failed;
    return r > 0 ? LeaderProbe::Exited : LeaderProbe::Running;
  }

 private:
  // Takes in what the reaper has said so far, without blocking. Its line
  // ends only when the reaper was lost (it waits for the release).
  void read_reaper() {
    while (reaper_) {
      pollfd p{reaper_.get(), POLLIN, 0};
      const Result<int, OsError> ready = poll_descriptors(&p, 1, 0);
      if (!ready || *ready == 0) return;
      std::optional<job_wire::Frame> frame = job_wire::receive_frame(reaper_.get());
      job_wire::Reader fields = frame ? frame->fields() : job_wire::Reader(std::string_view());
      const job_wire::Type type = frame ? frame->type() : job_wire::Type{};
      if (type == job_wire::Type::Exited) {
        fields.i32();  // the leader's pid
        const int code = fields.i32();
        const int status = fields.i32();
        if (fields.ok()) {
          reaper_leader_.emplace();
          reaper_leader_->state = LeaderWatch::State::Ended;
          reaper_leader_->signaled = code != CLD_EXITED;
          reaper_leader_->status = status;
          if (!host_lost_) own_exit_ = true;
          continue;
        }
      } else if (type == job_wire::Type::HostLost) {
        host_lost_ = true;
        continue;
      } else if (type == job_wire::Type::TreeEmpty) {
        reaper_emptied_ = true;
        continue;
      }
      reaper_.reset();  // ended, or not the reaper talking
      reaper_lost_ = true;
    }
  }

  // A leader under a reaper: as the reaper reported it, or, once the reaper
  // is gone, as the host does.
  LeaderStatus hosted_leader_status() {
    read_reaper();
    std::optional<LeaderWatch::Now> ended = reaper_leader_;
    if (!ended && !reaper_) {
      const LeaderWatch::Now now = watch_->now();
      if (now.state == LeaderWatch::State::Lost) return {LeaderStatus::Kind::Failed, 0, kJobHostAndReaperLost};
      if (now.state == LeaderWatch::State::Ended) ended = now;
    }
    if (!ended) return {};
    LeaderStatus s;
    s.kind = LeaderStatus::Kind::Exited;
    s.exit_code = exit_code_of(ended->signaled, ended->status, terminated_);
    s.signaled = ended->signaled;
    s.status = ended->status;
    exited_ = s;
    return s;
  }

  // The reaper kills the job and says when it is empty; a lost reaper's job
  // is ended by the host, which says the same. With both lost, what can still
  // be found is killed, and nothing is confirmed.
  TreeRound hosted_round() {
    read_reaper();
    if (reaper_emptied_) return TreeRound::Empty;
    if (reaper_) {
      if (!stop_sent_) {
        // The leader and its group go at once, without waiting for the
        // reaper to run: the reaper holds the leader unreaped, so its pid
        // still names its group.
        if (pidfd_) ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0u);
        ::kill(-pid_, SIGKILL);
        stop_sent_ = job_wire::send_frame(reaper_.get(), job_wire::Writer(job_wire::Type::Stop));
      }
      return TreeRound::MembersLeft;
    }
    const LeaderWatch::Now now = watch_->now();
    if (now.tree_empty) return TreeRound::Empty;
    if (now.state != LeaderWatch::State::Lost) return TreeRound::MembersLeft;
    // Both are lost. While the leader lives (its pidfd says so), its pid
    // still names its group and session, so their members and the token's
    // carriers are killed; the leader through its pidfd in any case.
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) scan_round();
      ::syscall(SYS_pidfd_send_signal, pidfd_.get(), SIGKILL, nullptr, 0u);
    }
    return TreeRound::Failed;
  }

  // The group decides: freeze, kill, and look whether anything is left.
  TreeRound group_round() {
    if (Status killed = group_->freeze_and_kill(); !killed) {
      log::warn(kLogTarget, "could not kill the job group {}: {}", group_->path(), killed.error());
    }
    const std::optional<bool> populated = group_->populated();
    if (!populated) return TreeRound::Failed;
    return *populated ? TreeRound::MembersLeft : TreeRound::Empty;
  }

  // Without a group: list the members first, then kill them.
  TreeRound scan_round() {
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return TreeRound::Failed;
    auto entries = scan_processes(proc.get());
    if (!entries) return TreeRound::Failed;

    const pid_t self = ::getpid();
    // Orphans come to the job host (without one, to init).
    const pid_t reaper = link_ ? link_->host_pid() : -1;
    std::set<pid_t> members;
    // Orphans of ours from elsewhere: placed below, or they keep the tree unconfirmed.
    std::vector<const ProcEntry*> strays;
    for (const ProcEntry& e : *entries) {
      if (e.pid == self || e.pid == 1 || e.pid == reaper) continue;
      // The leader leads a session of its own for its whole life (it stays
      // unreaped until the job ends), so it is always found by its pid here.
      const auto known = known_.find(e.pid);
      if (e.pgrp == pid_ || e.session == pid_ || (known != known_.end() && known->second == e.start_time)) {
        members.insert(e.pid);
        continue;
      }
      if (!e.alive()) continue;
      const EnvLookup env = read_process_env(proc.get(), e.pid, kJobTokenVariable);
      if (env.kind == EnvLookup::Kind::Found && env.value == token_) {
        members.insert(e.pid);
      } else if (e.ppid == reaper && env.kind != EnvLookup::Kind::Found && !link_->is_leader(e.pid)) {
        strays.push_back(&e);
      }
    }
    // Descendants, and the groups and sessions members lead, until nothing new.
    for (bool grew = true; grew;) {
      grew = false;
      for (const ProcEntry& e : *entries) {
        if (e.pid == self || e.pid == 1 || e.pid == reaper || members.count(e.pid)) continue;
        if (members.count(e.ppid) || members.count(e.pgrp) || members.count(e.session)) {
          members.insert(e.pid);
          grew = true;
        }
      }
    }

    // Listed: now kill. The group first (the leader is unreaped, so its pid
    // still names this group), then every member by pidfd. A leader whose job
    // host was lost may have been reaped elsewhere: then each by pidfd only.
    const bool leader_held = !watch_ || watch_->now().state != LeaderWatch::State::Lost;
    if (leader_held) ::kill(-pid_, SIGKILL);
    bool live = false;
    for (const ProcEntry& e : *entries) {
      if (!members.count(e.pid)) continue;
      known_.emplace(e.pid, e.start_time);
      if (!e.alive()) continue;
      live = true;
      if (e.pid != pid_ || !leader_held) kill_listed_process(proc.get(), e);
    }
    for (const ProcEntry* e : strays) {
      if (!members.count(e->pid)) live = true;  // cannot be placed: not provably outside the job
    }
    return live ? TreeRound::MembersLeft : TreeRound::Empty;
  }

  pid_t pid_;
  UniqueFd pidfd_;
  std::optional<JobGroup> group_;  // cgroup mode
  std::string token_;              // fallback: the job's environment token
  std::shared_ptr<JobHostLink> link_;    // fallback: the job host that started the leader
  std::uint64_t host_job_ = 0;           // fallback with a host: the job's number there
  std::shared_ptr<LeaderWatch> watch_;   // fallback with a host: the leader as the host reports it
  std::optional<JobHostLink::PendingStart> pending_;  // fallback with a host: until the start is heard
  UniqueFd reaper_;                      // fallback with a host: the line to the job's reaper, while it lasts
  std::optional<LeaderWatch::Now> reaper_leader_;  // the leader's end as the reaper reported it
  bool reaper_lost_ = false;             // the reaper's line ended: the reaper was killed
  bool host_lost_ = false;               // the reaper reported its host ended
  bool own_exit_ = false;                // the reaper reported the leader's end before any loss
  bool reaper_emptied_ = false;          // the reaper found nothing of the job left
  bool stop_sent_ = false;
  std::map<pid_t, unsigned long long> known_;  // fallback: members seen so far, by pid and start time
  std::optional<LeaderStatus> exited_;
  bool terminated_ = false;
};

// --- Spawning ---


std::optional<std::string> spec_fault(const ProcessSpec& spec) {
  if (posix_path::has_nul(spec.program)) return "the program path contains a NUL character";
  for (const std::string& a : spec.argv) {
    if (posix_path::has_nul(a)) return "the command contains a NUL character";
  }
  if (spec.cwd && posix_path::has_nul(*spec.cwd)) return "the working folder contains a NUL character";
  for (const auto& [name, value] : spec.env) {
    if (name.empty()) return "an environment variable name is empty";
    if (posix_path::has_nul(name)) return "an environment variable name contains a NUL character";
    if (name.find('=') != std::string::npos) return "an environment variable name contains \"=\"";
    if (posix_path::has_nul(value)) return "an environment variable value contains a NUL character";
  }
  return std::nullopt;
}

// Moves a descriptor above the standard three so dup2 onto 0-2 cannot clobber it.
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  UniqueFd lifted(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!lifted) return false;
  fd = std::move(lifted);
  return true;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!lift_above_stdio(p.read) || !lift_above_stdio(p.write)) return std::nullopt;
  return p;
}

bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Error spawn_os_error(int code) { return spawn_error(os_error_text(code)); }

class RealLauncher final : public ProcessJobLauncher {
 public:
  Result<SpawnedJob> spawn(const ProcessSpec& spec) override { return spawn_process_job(spec); }
  Result<SpawnedJob> begin(const ProcessSpec& spec) override { return begin_process_job(spec); }
  void prepare() override { process_job_host().link(); }
};

}  // namespace

namespace {

Result<std::unique_ptr<ProcessJob>> begin_in_job(ChildLaunch launch, JobHost& host) {
  if (host.mode() == JobMode::Cgroup) {
    Result<JobGroup> leaf = host.groups()->create_leaf();
    if (!leaf) return err(leaf.error());
    launch.cgroup_fd = leaf->dir_fd();
    Result<LaunchedChild, int> child = launch_child(launch);
    if (!child) return err(os_error_text(child.error()));  // the empty leaf goes with `leaf`
    return std::unique_ptr<ProcessJob>(
        std::make_unique<RealProcessJob>(child->pid, std::move(child->pidfd), std::move(*leaf), std::string()));
  }
  // The token travels in the environment to everything the command starts.
  std::string token = host.new_token();
  const std::string prefix = std::string(kJobTokenVariable) + "=";
  std::erase_if(launch.env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  launch.env.push_back(prefix + token);
  if (std::shared_ptr<JobHostLink> link = host.link()) {
    // Handed to the host; the reaper's answer is waited for by finish_start.
    Result<JobHostLink::PendingStart> pending = link->begin_spawn(launch);
    if (!pending) return err(pending.error());
    return std::unique_ptr<ProcessJob>(std::make_unique<RealProcessJob>(std::move(token), link, std::move(*pending)));
  }
  // No job host: the program's own child, whose orphans go to init.
  Result<LaunchedChild, int> child = launch_child(launch);
  if (!child) return err(os_error_text(child.error()));
  return std::unique_ptr<ProcessJob>(
      std::make_unique<RealProcessJob>(child->pid, std::move(child->pidfd), std::nullopt, std::move(token)));
}

}  // namespace

Result<std::unique_ptr<ProcessJob>> start_in_job(ChildLaunch launch, JobHost& host) {
  Result<std::unique_ptr<ProcessJob>> job = begin_in_job(std::move(launch), host);
  if (!job) return job;
  if (Status started = (*job)->finish_start(); !started) return err(started.error());
  return job;
}

Result<SpawnedJob> spawn_process_job(const ProcessSpec& spec) { return spawn_process_job(spec, process_job_host()); }

Result<SpawnedJob> spawn_process_job(const ProcessSpec& spec, JobHost& host) {
  Result<SpawnedJob> spawned = begin_process_job(spec, host);
  if (!spawned) return spawned;
  if (Status started = spawned->job->finish_start(); !started) return spawn_error(started.error());
  return spawned;
}

Result<SpawnedJob> begin_process_job(const ProcessSpec& spec) { return begin_process_job(spec, process_job_host()); }

Result<SpawnedJob> begin_process_job(const ProcessSpec& spec, JobHost& host) {
  if (auto fault = spec_fault(spec)) return spawn_error(*fault);
  if (spec.argv.empty()) return spawn_error("no arguments");

  std::optional<Pipe> in;
  if (spec.pipe_stdin) {
    in = make_pipe();
    if (!in) return spawn_os_error(errno);
  }
  std::optional<Pipe> out = make_pipe();
  if (!out) return spawn_os_error(errno);
  std::optional<Pipe> errp = make_pipe();
  if (!errp) return spawn_os_error(errno);

  // Everything the child gets is built before the start.
  ChildLaunch launch;
  launch.program = spec.program;
  launch.argv = spec.argv;
  launch.env = merge_environment(own_environment(), spec.env, OverridePlacement::in_place);
  launch.cwd = spec.cwd;
  launch.stdio = {in ? ChildStdio::dup(in->read.get()) : ChildStdio::open("/dev/null", O_RDONLY),
                  ChildStdio::dup(out->write.get()), ChildStdio::dup(errp->write.get())};

  Result<std::unique_ptr<ProcessJob>> job = begin_in_job(std::move(launch), host);
  if (!job) return spawn_error(job.error());

  // The child's ends belong to the child now.
  if (in) in->read.reset();
  out->write.reset();
  errp->write.reset();

  SpawnedJob spawned;
  if (in) spawned.pipes.stdin_fd = std::move(in->write);
  spawned.pipes.stdout_fd = std::move(out->read);
  spawned.pipes.stderr_fd = std::move(errp->read);
  bool controlled = (*job)->leader_exit_fd() >= 0;
  for (UniqueFd* fd : {&spawned.pipes.stdin_fd, &spawned.pipes.stdout_fd, &spawned.pipes.stderr_fd}) {
    if (fd->valid() && !set_nonblocking(fd->get())) controlled = false;
  }
  spawned.kind = controlled ? SpawnedJob::Kind::Started : SpawnedJob::Kind::OutsideStopControl;
  spawned.job = std::move(*job);
  return spawned;
}

ProcessJobLauncher& real_process_job_launcher() {
  static RealLauncher launcher;
  return launcher;
}

LeaderStatus wait_process_job_leader(ProcessJob& job, std::chrono::milliseconds limit) {
  const Deadline deadline = SteadyClock::now() + limit;
  bool exit_fd_ready = false;
  for (;;) {
    LeaderStatus s = job.leader_status();
    if (s.kind != LeaderStatus::Kind::Running) return s;
    const auto now = SteadyClock::now();
    if (now >= deadline) return s;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const int fd = exit_fd_ready ? -1 : job.leader_exit_fd();
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      exit_fd_ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000))) > 0;
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

JobStopResult stop_process_job(ProcessJob& job, const JobStopLimits& limits,
                               const std::function<void(JobHalf)>& half_done) {
  using std::chrono::milliseconds;
  const Deadline start = SteadyClock::now();
  const Deadline tree_deadline = start + limits.tree;
  const Deadline leader_deadline = start + limits.leader;
  JobStopResult result;
  bool tree_done = false;
  bool leader_done = false;
  Deadline next_round = start;  // timed rounds
  bool tree_changed = true;      // the job's tree descriptor was ready (or nothing was looked at yet)
  bool exit_fd_ready = false;
  const auto finish = [&](JobHalf half, bool& done) {
    done = true;
    // A watcher that speaks for both halves may have said the tree's end
    // together with the leader's, read with the leader's.
    if (half == JobHalf::Leader) tree_changed = true;
    if (half_done) half_done(half);
  };
  // A job whose watcher reports the tree's end is looked at again when it
  // speaks (or at the deadline), not every few milliseconds: many jobs
  // stopping at once would otherwise keep the machine busy waking. Asked
  // afresh each time: the watcher may be lost meanwhile.
  const auto round_due = [&] {
    return tree_changed ? SteadyClock::time_point::min() : job.rounds_on_change_only() ? tree_deadline : next_round;
  };

  while (!tree_done || !leader_done) {
    auto now = SteadyClock::now();
    if (!tree_done && now >= round_due()) {
      tree_changed = false;
      const TreeRound round = job.terminate_round();
      now = SteadyClock::now();
      if (round == TreeRound::Empty) {
        result.tree_confirmed = true;
        finish(JobHalf::Tree, tree_done);
      } else if (round == TreeRound::Failed || now >= tree_deadline) {
        finish(JobHalf::Tree, tree_done);
      } else {
        next_round = now + limits.poll;
      }
    }
    if (!leader_done) {
      const LeaderStatus s = job.leader_status();
      if (s.kind == LeaderStatus::Kind::Exited) {
        result.leader = JobStopResult::Leader::Exited;
        result.leader_exit_code = s.exit_code;
        finish(JobHalf::Leader, leader_done);
      } else if (s.kind == LeaderStatus::Kind::Failed) {
        result.leader = JobStopResult::Leader::Failed;
        result.leader_error = s.error;
        finish(JobHalf::Leader, leader_done);
      } else if (SteadyClock::now() >= leader_deadline) {
        result.leader = JobStopResult::Leader::TimedOut;
        finish(JobHalf::Leader, leader_done);
      }
    }
    if (tree_done && leader_done) break;

    // Sleep until the next tree round or the leader's deadline, waking early
    // when the leader exits or the tree changes.
    Deadline wake = tree_done ? leader_deadline : round_due();
    if (!leader_done) wake = std::min(wake, leader_deadline);
    now = SteadyClock::now();
    if (wake <= now) continue;
    const auto left = std::chrono::ceil<milliseconds>(wake - now);
    // The two may be one descriptor (a reaper's line says both).
    pollfd fds[2];
    nfds_t count = 0;
    const int exit_fd = leader_done || exit_fd_ready ? -1 : job.leader_exit_fd();
    const nfds_t exit_at = count;
    if (exit_fd >= 0) fds[count++] = {exit_fd, POLLIN, 0};
    const int tree_fd = tree_done ? -1 : job.tree_change_fd();
    const nfds_t tree_at = count;
    if (tree_fd >= 0) fds[count++] = {tree_fd, job.tree_change_events(), 0};
    if (count == 0) {
      std::this_thread::sleep_for(std::min(left, limits.poll));
      continue;
    }
    const int timeout = static_cast<int>(std::min<milliseconds::rep>(left.count(), 60000));
    if (::poll(fds, count, timeout) <= 0) continue;
    // A readable exit descriptor stays readable; should the status still say
    // running, sleep from then on rather than spin.
    if (exit_fd >= 0 && fds[exit_at].revents) exit_fd_ready = true;
    if (tree_fd >= 0 && fds[tree_at].revents) tree_changed = true;  // a member ended: look again now
  }
  return result;
}

}  // namespace vaxo
