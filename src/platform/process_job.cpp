#include "platform/process_job.hpp"

#include "platform/exit_code.hpp"
#include "platform/session_spawn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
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

extern char** environ;

namespace vaxo {

namespace {

constexpr std::string_view kSpawnFailed = "Failed to spawn: ";


int sys_pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0u));
}

// --- The process table ---

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';
  unsigned long long start_time = 0;  // clock ticks since boot: tells a reused pid apart
  bool alive() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Reads /proc/<pid>/stat. False when the process is gone or the line is odd.
bool read_proc_entry(int proc_dir, pid_t pid, ProcEntry& out) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/stat", static_cast<int>(pid));
  UniqueFd fd(::openat(proc_dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  std::string_view line(buf, static_cast<std::size_t>(n));
  // The command name may hold spaces and parentheses: fields start after the last ')'.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return false;
  line.remove_prefix(close + 1);
  // Fields 3 (state) to 22 (start time), 1-based as proc(5) numbers them.
  std::string_view fields[20];
  std::size_t count = 0;
  while (count < 20) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    if (line.empty()) break;
    const auto end = line.find(' ');
    fields[count++] = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  if (count < 20 || fields[0].size() != 1) return false;
  out.pid = pid;
  out.state = fields[0][0];
  return parse_number(fields[1], out.ppid) && parse_number(fields[2], out.pgrp) &&
         parse_number(fields[3], out.session) && parse_number(fields[19], out.start_time);
}

// Every process of the system; nullopt when /proc cannot be read.
std::optional<std::vector<ProcEntry>> scan_processes(int proc_dir) {
  // A fresh open of the folder: readdir must not share an offset with proc_dir.
  UniqueFd dir_fd(::openat(proc_dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return std::nullopt;
  DIR* dir = ::fdopendir(dir_fd.get());
  if (!dir) return std::nullopt;
  dir_fd.release();
  std::vector<ProcEntry> entries;
  while (dirent* e = ::readdir(dir)) {
    pid_t pid = 0;
    const std::string_view name(e->d_name);
    if (name.empty() || name[0] < '1' || name[0] > '9' || !parse_number(name, pid)) continue;
    ProcEntry entry;
    if (read_proc_entry(proc_dir, pid, entry)) entries.push_back(entry);
  }
  ::closedir(dir);
  return entries;
}

// Whether process `pid` has a descriptor open on one of `inodes` (pipes).
bool holds_pipe(int proc_dir, pid_t pid, const std::vector<ino_t>& inodes) {
  char path[32];
  std::snprintf(path, sizeof path, "%d/fd", static_cast<int>(pid));
  UniqueFd fd(::openat(proc_dir, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  const int dir_fd = fd.get();
  DIR* dir = ::fdopendir(dir_fd);
  if (!dir) return false;
  fd.release();
  bool found = false;
  while (!found) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(dir_fd, e->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    constexpr std::string_view prefix = "pipe:[";
    if (link.size() <= prefix.size() + 1 || link.substr(0, prefix.size()) != prefix || link.back() != ']') continue;
    ino_t ino = 0;
    if (!parse_number(link.substr(prefix.size(), link.size() - prefix.size() - 1), ino)) continue;
    found = std::find(inodes.begin(), inodes.end(), ino) != inodes.end();
  }
  ::closedir(dir);
  return found;
}

// --- The real job ---

class RealProcessJob final : public ProcessJob {
 public:
  RealProcessJob(pid_t pid, UniqueFd pidfd, std::vector<UniqueFd> pipe_keepers)
      : pid_(pid), pidfd_(std::move(pidfd)), pipe_keepers_(std::move(pipe_keepers)) {
    for (const UniqueFd& fd : pipe_keepers_) {
      struct stat st {};
      if (::fstat(fd.get(), &st) == 0) pipe_inodes_.push_back(st.st_ino);
    }
  }

  ~RealProcessJob() override {
    pidfd_.reset();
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

  pid_t leader_pid() const override { return pid_; }
  int leader_exit_fd() const override { return pidfd_.get(); }

  LeaderStatus leader_status() override {
    if (exit_code_) return {LeaderStatus::Kind::Exited, *exit_code_, {}};
    siginfo_t info{};
    int r;
    // WNOWAIT: the leader stays a zombie until the job ends, keeping its pid.
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return {LeaderStatus::Kind::Failed, 0, last_os_error_text()};
    if (info.si_pid == 0) return {};
    exit_code_ = exit_code_of(info.si_code != CLD_EXITED, info.si_status, terminated_);
    return {LeaderStatus::Kind::Exited, *exit_code_, {}};
  }

  TreeRound terminate_round() override {
    terminated_ = true;
    // The group first: the leader is not reaped, so its pid still names this group.
    ::kill(-pid_, SIGKILL);
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return TreeRound::Failed;
    auto entries = scan_processes(proc.get());
    if (!entries) return TreeRound::Failed;

    const pid_t self = ::getpid();
    std::set<pid_t> members;
    for (const ProcEntry& e : *entries) {
      if (e.pid == self || e.pid == 1) continue;
      const auto known = known_.find(e.pid);
      if (e.pgrp == pid_ || e.session == pid_ || (known != known_.end() && known->second == e.start_time)) {
        members.insert(e.pid);
      } else if (!pipes_scanned_ && !pipe_inodes_.empty() && e.alive() && holds_pipe(proc.get(), e.pid, pipe_inodes_)) {
        // Holds the command's output pipes: it came from the command's tree
        // even when its parents are gone and it left the session.
        members.insert(e.pid);
      }
    }
    pipes_scanned_ = true;
    // Descendants, and the groups and sessions members lead, until nothing new.
    for (bool grew = true; grew;) {
      grew = false;
      for (const ProcEntry& e : *entries) {
        if (e.pid == self || e.pid == 1 || members.count(e.pid)) continue;
        if (members.count(e.ppid) || members.count(e.pgrp) || members.count(e.session)) {
          members.insert(e.pid);
          grew = true;
        }
      }
    }

    bool live = false;
    for (const ProcEntry& e : *entries) {
      if (!members.count(e.pid)) continue;
      known_.emplace(e.pid, e.start_time);
      if (!e.alive()) continue;
      live = true;
      if (e.pid != pid_) kill_verified(proc.get(), e);
    }
    return live ? TreeRound::MembersLeft : TreeRound::Empty;
  }

  LeaderProbe probe_leader() override {
    if (!pidfd_) {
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
  // Signals a member through a pidfd after checking it is still the process
  // the scan saw, so a reused pid is never hit.
  static void kill_verified(int proc_dir, const ProcEntry& e) {
    UniqueFd fd = open_pidfd(e.pid);
    if (!fd) return;  // gone already
    ProcEntry now;
    if (!read_proc_entry(proc_dir, e.pid, now) || now.start_time != e.start_time) return;
    sys_pidfd_send_signal(fd.get(), SIGKILL);
  }

  pid_t pid_;
  UniqueFd pidfd_;
  std::vector<UniqueFd> pipe_keepers_;  // keep the pipes' inodes from being reused while we look for holders
  std::vector<ino_t> pipe_inodes_;
  std::map<pid_t, unsigned long long> known_;  // members seen so far, by pid and start time
  std::optional<int> exit_code_;
  bool terminated_ = false;
  bool pipes_scanned_ = false;
};

// --- Spawning ---

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

std::optional<std::string> spec_fault(const ProcessSpec& spec) {
  if (has_nul(spec.program)) return "the program path contains a NUL character";
  for (const std::string& a : spec.argv) {
    if (has_nul(a)) return "the command contains a NUL character";
  }
  if (spec.cwd && has_nul(*spec.cwd)) return "the working folder contains a NUL character";
  for (const auto& [name, value] : spec.env) {
    if (name.empty()) return "an environment variable name is empty";
    if (has_nul(name)) return "an environment variable name contains a NUL character";
    if (name.find('=') != std::string::npos) return "an environment variable name contains \"=\"";
    if (has_nul(value)) return "an environment variable value contains a NUL character";
  }
  return std::nullopt;
}

// The inherited environment with `overrides` set on top.
std::vector<std::string> build_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  std::map<std::string, std::size_t, std::less<>> index;  // name -> position in env
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    if (index.emplace(std::string(entry.substr(0, eq)), env.size()).second) env.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    std::string entry = name + "=" + value;
    auto [it, added] = index.emplace(name, env.size());
    if (added) {
      env.push_back(std::move(entry));
    } else {
      env[it->second] = std::move(entry);
    }
  }
  return env;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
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

Error spawn_error(std::string_view reason) { return err(std::string(kSpawnFailed) + std::string(reason)); }
Error spawn_os_error(int code) { return spawn_error(os_error_text(code)); }


class RealLauncher final : public ProcessJobLauncher {
 public:
  Result<SpawnedJob> spawn(const ProcessSpec& spec) override { return spawn_process_job(spec); }
};

}  // namespace

Result<SpawnedJob> spawn_process_job(const ProcessSpec& spec) {
  if (auto fault = spec_fault(spec)) return spawn_error(*fault);
  if (spec.argv.empty()) return spawn_error("no arguments");

  // Everything the child gets is built before the spawn.
  std::vector<std::string> argv_strings = spec.argv;
  std::vector<std::string> env_strings = build_environment(spec.env);
  std::vector<char*> argv = c_strings(argv_strings);
  std::vector<char*> envp = c_strings(env_strings);

  std::optional<Pipe> in;
  if (spec.pipe_stdin) {
    in = make_pipe();
    if (!in) return spawn_os_error(errno);
  }
  std::optional<Pipe> out = make_pipe();
  if (!out) return spawn_os_error(errno);
  std::optional<Pipe> errp = make_pipe();
  if (!errp) return spawn_os_error(errno);

  SpawnFileActions fa;
  if (fa.error()) return spawn_os_error(fa.error());
  int rc = in ? ::posix_spawn_file_actions_adddup2(fa.get(), in->read.get(), 0)
              : ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa.get(), out->write.get(), 1);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(fa.get(), errp->write.get(), 2);
  if (rc == 0 && spec.cwd) rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), spec.cwd->c_str());
  if (rc != 0) return spawn_os_error(rc);

  SessionSpawnAttributes attr;
  if (attr.error()) return spawn_os_error(attr.error());

  pid_t pid = 0;
  // glibc reports a failed chdir or exec here, never as an exit status.
  rc = ::posix_spawn(&pid, spec.program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return spawn_os_error(rc);

  // The child's ends belong to the child now.
  if (in) in->read.reset();
  out->write.reset();
  errp->write.reset();

  SpawnedJob spawned;
  if (in) spawned.pipes.stdin_fd = std::move(in->write);
  spawned.pipes.stdout_fd = std::move(out->read);
  spawned.pipes.stderr_fd = std::move(errp->read);
  std::vector<UniqueFd> keepers;
  for (UniqueFd* fd : {&spawned.pipes.stdout_fd, &spawned.pipes.stderr_fd}) {
    UniqueFd keeper(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 3));
    if (keeper) keepers.push_back(std::move(keeper));
  }
  bool controlled = true;
  for (UniqueFd* fd : {&spawned.pipes.stdin_fd, &spawned.pipes.stdout_fd, &spawned.pipes.stderr_fd}) {
    if (fd->valid() && !set_nonblocking(fd->get())) controlled = false;
  }
  UniqueFd pidfd = open_pidfd(pid);
  if (!pidfd) controlled = false;
  spawned.kind = controlled ? SpawnedJob::Kind::Started : SpawnedJob::Kind::OutsideStopControl;
  spawned.job = std::make_unique<RealProcessJob>(pid, std::move(pidfd), std::move(keepers));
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
  Deadline next_round = start;
  bool exit_fd_ready = false;
  const auto finish = [&](JobHalf half, bool& done) {
    done = true;
    if (half_done) half_done(half);
  };

  while (!tree_done || !leader_done) {
    auto now = SteadyClock::now();
    if (!tree_done && now >= next_round) {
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
    // when the leader exits.
    Deadline wake = tree_done ? leader_deadline : next_round;
    if (!leader_done) wake = std::min(wake, leader_deadline);
    now = SteadyClock::now();
    if (wake <= now) continue;
    const auto left = std::chrono::ceil<milliseconds>(wake - now);
    const int fd = leader_done || exit_fd_ready ? -1 : job.leader_exit_fd();
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      // A readable exit descriptor stays readable; should the status still say
      // running, sleep from then on rather than spin.
      exit_fd_ready = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 60000))) > 0;
    } else {
      std::this_thread::sleep_for(std::min(left, limits.poll));
    }
  }
  return result;
}

}  // namespace vaxo
