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

#include "platform/job_host.hpp"
#include "platform/job_host_wire.hpp"
#include "platform/job_spawn.hpp"
#include "platform/proc_table.hpp"

namespace vaxo {

namespace {

constexpr int kJobHostSocketFd = 0;
constexpr auto kJobHostFinalStopLimit = std::chrono::seconds(2);
constexpr auto kHiddenEndsLookInterval = std::chrono::seconds(1);

// SIGCHLD may be taken by any thread of the process (a library's static
// constructor may have started one), so it is not waited for with a blocked
// mask and a signalfd: a handler, which runs wherever it lands, writes a byte
// into a pipe the loop polls.
int g_job_host_child_pipe = -1;

extern "C" void job_host_on_child(int) {
  const int saved = errno;
  const char byte = 0;
  [[maybe_unused]] const ssize_t n = ::write(g_job_host_child_pipe, &byte, 1);
  errno = saved;
}

struct HostedLeader {
  std::string token;  // the job's environment token, empty when it has none
  bool reported = false;
  bool released = false;
};

class JobHostLoop {
 public:
  explicit JobHostLoop(int socket) : socket_(socket) {}

  int run() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
    UniqueFd child_ended(ends[0]);
    g_job_host_child_pipe = ends[1];  // kept for the life of the process
    struct sigaction on_child {};
    on_child.sa_handler = job_host_on_child;
    on_child.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&on_child.sa_mask);
    if (::sigaction(SIGCHLD, &on_child, nullptr) != 0) return 1;
    job_wire::Writer hello(job_wire::Type::Hello);
    hello.i32(::getpid());
    if (!job_wire::send_frame(socket_, hello)) return 1;

    for (;;) {
      pollfd fds[2] = {{socket_, POLLIN, 0}, {child_ended.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, hidden_ends_wait_ms());
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (ready == 0) collect();  // ends hidden behind an unreleased leader: the slow look
      if (fds[1].revents) {
        char drained[64];
        while (::read(child_ended.get(), drained, sizeof drained) > 0) {
        }
        collect();
      }
      if (fds[0].revents) {
        std::optional<job_wire::Frame> frame = job_wire::receive_frame(socket_);
        if (!frame || !handle(*frame)) break;
      }
    }
    stop_unreleased();
    return 0;
  }

 private:
  bool handle(job_wire::Frame& frame) {
    job_wire::Reader r = frame.fields();
    switch (frame.type()) {
      case job_wire::Type::Spawn: {
        const std::uint64_t id = r.u64();
        ChildLaunch launch;
        launch.program = r.text();
        for (std::uint32_t n = r.u32(); r.ok() && n > 0; --n) launch.argv.push_back(r.text());
        for (std::uint32_t n = r.u32(); r.ok() && n > 0; --n) launch.env.push_back(r.text());
        if (r.u8() != 0) launch.cwd = r.text();
        std::size_t next_fd = 0;
        bool fds_ok = true;
        for (int i = 0; i < 3; ++i) {
          const auto kind = static_cast<job_wire::StdioKind>(r.u8());
          std::string path = r.text();
          const std::int32_t value = r.i32();
          ChildStdio& s = launch.stdio[static_cast<std::size_t>(i)];
          if (kind == job_wire::StdioKind::Open) {
            s = ChildStdio::open(std::move(path), value);
          } else if (kind == job_wire::StdioKind::Lower && value >= 0 && value < i) {
            s = ChildStdio::dup(value);
          } else if (kind == job_wire::StdioKind::Passed && next_fd < frame.fds.size()) {
            s = ChildStdio::dup(frame.fds[next_fd++].get());
          } else {
            fds_ok = false;
          }
        }
        if (!r.ok() || !fds_ok || launch.argv.empty()) return false;  // not the program talking
        spawn(id, launch);
        return true;
      }
      case job_wire::Type::Release: {
        const pid_t pid = r.i32();
        if (!r.ok()) return false;
        const auto it = leaders_.find(pid);
        if (it != leaders_.end()) {
          it->second.released = true;
          collect();
        }
        return true;
      }
      default:
        return false;
    }
  }

  void spawn(std::uint64_t id, const ChildLaunch& launch) {
    const std::string prefix = std::string(kJobTokenVariable) + "=";
    std::string token;
    for (const std::string& e : launch.env) {
      if (e.compare(0, prefix.size(), prefix) == 0) token = e.substr(prefix.size());
    }
    Result<LaunchedChild, int> child = launch_child(launch);
    job_wire::Writer reply(job_wire::Type::Spawned);
    reply.u64(id);
    if (!child) {
      reply.i32(child.error());
      reply.i32(-1);
      job_wire::send_frame(socket_, reply);
      return;
    }
    // Registered before anything is collected: a leader is never taken for an orphan.
    leaders_.emplace(child->pid, HostedLeader{std::move(token)});
    reply.i32(0);
    reply.i32(child->pid);
    std::vector<int> fds;
    if (child->pidfd) fds.push_back(child->pidfd.get());
    job_wire::send_frame(socket_, reply, fds);
  }

  // Every ended child of ours: an orphan or a released leader is reaped; an
  // unreleased leader's end is reported once and it is left a zombie.
  //
  // Leaders are looked at by pid. Anything else that ended is found by
  // peeking at the first ended child (waitid on any child, without reaping),
  // which costs nothing when no orphan ended; but an unreleased leader's
  // zombie, once first, hides what ended after it. Those are found by a look
  // through /proc (a few milliseconds on a busy machine), done at most once a
  // second and only while such a leader stands first: the program releases a
  // leader as soon as its job is gone, and the release collects again.
  void collect() {
    for (auto it = leaders_.begin(); it != leaders_.end();) {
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
    for (;;) {
      siginfo_t info{};
      int r;
      do {
        r = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT);
      } while (r != 0 && errno == EINTR);
      if (r != 0 || info.si_pid == 0) {
        hidden_since_.reset();
        return;
      }
      if (leaders_.count(info.si_pid)) break;  // an unreleased leader (released ones are gone above)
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

  // How long the loop may sleep before the slow look is due; -1: not due.
  int hidden_ends_wait_ms() const {
    if (!hidden_since_) return -1;
    const auto due = *hidden_since_ + kHiddenEndsLookInterval - std::chrono::steady_clock::now();
    return static_cast<int>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(due).count() + 1));
  }

  // Every child of ours that /proc names and that is no leader, waited for by
  // pid (only the ended ones are reaped).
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

  static int wait_for(pid_t pid, siginfo_t* info, int options) {
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid), info, options);
    } while (r != 0 && errno == EINTR);
    return r;
  }

  // The program is gone: every job it still held is killed (its group and
  // session, the carriers of its token, and their descendants), within a
  // bound, and what ends is collected.
  void stop_unreleased() {
    std::set<pid_t> leaders;
    std::set<std::string> tokens;
    for (const auto& [pid, leader] : leaders_) {
      if (leader.released) continue;
      leaders.insert(pid);
      if (!leader.token.empty()) tokens.insert(leader.token);
    }
    const auto deadline = std::chrono::steady_clock::now() + kJobHostFinalStopLimit;
    while (!leaders.empty()) {
      for (const pid_t pid : leaders) ::kill(-pid, SIGKILL);
      bool live = false;
      UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (proc) {
        if (auto entries = scan_processes(proc.get())) live = kill_unreleased_members(proc.get(), *entries, leaders, tokens);
      }
      collect();
      if (!live || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    collect();
  }

  static bool kill_unreleased_members(int proc, const std::vector<ProcEntry>& entries, const std::set<pid_t>& leaders,
                           const std::set<std::string>& tokens) {
    const pid_t self = ::getpid();
    std::set<pid_t> members;
    for (const ProcEntry& e : entries) {
      if (e.pid == self || e.pid == 1 || !e.alive()) continue;
      if (leaders.count(e.pid) || leaders.count(e.pgrp) || leaders.count(e.session)) {
        members.insert(e.pid);
        continue;
      }
      const EnvLookup env = read_process_env(proc, e.pid, kJobTokenVariable);
      if (env.kind == EnvLookup::Kind::Found && tokens.count(env.value)) members.insert(e.pid);
    }
    for (bool grew = true; grew;) {
      grew = false;
      for (const ProcEntry& e : entries) {
        if (e.pid == self || e.pid == 1 || !e.alive() || members.count(e.pid)) continue;
        if (members.count(e.ppid)) {
          members.insert(e.pid);
          grew = true;
        }
      }
    }
    for (const ProcEntry& e : entries) {
      if (!members.count(e.pid)) continue;
      // Through a pidfd, after checking it is still the process listed.
      UniqueFd fd = open_pidfd(e.pid);
      if (!fd) continue;
      const auto now = read_proc_entry(proc, e.pid);
      if (now && now->start_time == e.start_time) ::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0u);
    }
    return !members.empty();
  }

  int socket_;
  std::map<pid_t, HostedLeader> leaders_;
  // Since when an unreleased leader's zombie stands first among the ended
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
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
        }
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
