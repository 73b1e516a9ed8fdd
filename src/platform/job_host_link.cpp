#include "platform/job_host_link.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>

#include "platform/environment.hpp"
#include "platform/job_host_wire.hpp"
#include "support/logger.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

// How long a job's reaper may take to start its leader and answer.
constexpr int kReaperAnswerLimitMs = 10000;

void reap_job_host(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

LeaderWatch::LeaderWatch() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LeaderWatch::Now LeaderWatch::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void LeaderWatch::settle(State state, bool signaled, int status) {
  std::lock_guard lock(mutex_);
  if (now_.state != State::Running) return;
  now_.state = state;
  now_.signaled = signaled;
  now_.status = status;
  ::eventfd_write(ready_.get(), 1);
}

void LeaderWatch::empty_tree() {
  std::lock_guard lock(mutex_);
  now_.tree_empty = true;
  ::eventfd_write(ready_.get(), 1);
}

// ---------------------------------------------------------------------------

Result<std::shared_ptr<JobHostLink>> JobHostLink::start(std::chrono::milliseconds limit) {
  using R = Result<std::shared_ptr<JobHostLink>>;
  // A program that did not answer the marker runs itself again instead: never
  // start a host from within one.
  if (std::getenv(std::string(kJobHostMarker).c_str())) return err("this process was started as a job host");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return err(last_os_error_text());
  UniqueFd ours(fds[0]);
  UniqueFd theirs(fds[1]);
  const int on = 1;
  if (::setsockopt(ours.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) return err(last_os_error_text());

  ChildLaunch launch;
  launch.program = "/proc/self/exe";
  launch.argv = {"vaxo-job-host"};
  const std::string marker = std::string(kJobHostMarker) + "=";
  const std::string bind_now = "LD_BIND_NOW=";
  for (std::string& e : own_environment()) {
    if (e.compare(0, marker.size(), marker) != 0 && e.compare(0, bind_now.size(), bind_now) != 0) {
      launch.env.push_back(std::move(e));
    }
  }
  launch.env.push_back(marker + "1");
  // Every reaper is a fork of the host: with the host's symbols bound once at
  // its start, no reaper binds them again on its first calls (a lookup
  // through every library of the program's, each time).
  launch.env.push_back(bind_now + "1");
  launch.cwd = "/";
  // The host prints nothing; it holds none of our output streams open past our end.
  launch.stdio = {ChildStdio::dup(theirs.get()), ChildStdio::open("/dev/null", O_WRONLY),
                  ChildStdio::open("/dev/null", O_WRONLY)};
  Result<LaunchedChild, int> child = launch_child(launch);
  theirs.reset();
  if (!child) return err(os_error_text(child.error()));

  // The first frame must be the host's hello, sent by that very process.
  pollfd p{ours.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  std::optional<job_wire::Frame> hello;
  if (ready > 0) hello = job_wire::receive_frame(ours.get());
  if (!hello || hello->type() != job_wire::Type::Hello || hello->sender_pid != child->pid) {
    ::syscall(SYS_pidfd_send_signal, child->pidfd.get(), SIGKILL, nullptr, 0u);
    reap_job_host(child->pid);
    return err(ready > 0 ? "the job host did not introduce itself" : "the job host did not answer in time");
  }
  const int off = 0;
  ::setsockopt(ours.get(), SOL_SOCKET, SO_PASSCRED, &off, sizeof off);
  std::shared_ptr<JobHostLink> link(new JobHostLink(std::move(ours), child->pid, std::move(child->pidfd)));
  try {
    link->reader_ = std::thread([raw = link.get()] { raw->read_loop(); });
  } catch (const std::system_error& e) {
    return R(err(std::string("cannot start the job host's reader: ") + e.what()));
  }
  return link;
}

JobHostLink::JobHostLink(UniqueFd socket, pid_t host_pid, UniqueFd host_pidfd)
    : socket_(std::move(socket)), host_pid_(host_pid), host_pidfd_(std::move(host_pidfd)) {}

JobHostLink::~JobHostLink() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  // The host sees the end, kills what was not released and ends.
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  if (host_reaped_) return;
  try {
    std::thread([pid = host_pid_] { reap_job_host(pid); }).detach();
  } catch (const std::system_error&) {
    reap_job_host(host_pid_);
  }
}

Result<JobHostLink::Leader, int> JobHostLink::spawn(const ChildLaunch& launch) {
  using R = Result<Leader, int>;
  if (lost()) return R::failure(-1);
  // The job's own line to its reaper goes with the launch, as its last
  // descriptor; every answer comes back on it.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return R::failure(errno);
  UniqueFd line(ends[0]);
  UniqueFd reaper_end(ends[1]);
  job_wire::Writer w(job_wire::Type::Spawn);
  w.text(launch.program);
  w.u32(static_cast<std::uint32_t>(launch.argv.size()));
  for (const std::string& a : launch.argv) w.text(a);
  w.u32(static_cast<std::uint32_t>(launch.env.size()));
  for (const std::string& e : launch.env) w.text(e);
  w.u8(launch.cwd ? 1 : 0);
  if (launch.cwd) w.text(*launch.cwd);
  std::vector<int> fds;
  for (int i = 0; i < 3; ++i) {
    const ChildStdio& s = launch.stdio[static_cast<std::size_t>(i)];
    if (s.kind == ChildStdio::Kind::Open) {
      w.u8(static_cast<std::uint8_t>(job_wire::StdioKind::Open));
      w.text(s.path);
      w.i32(s.flags);
    } else if (s.fd >= 0 && s.fd < i) {  // the child's own lower descriptor
      w.u8(static_cast<std::uint8_t>(job_wire::StdioKind::Lower));
      w.text("");
      w.i32(s.fd);
    } else {
      w.u8(static_cast<std::uint8_t>(job_wire::StdioKind::Passed));
      w.text("");
      w.i32(-1);
      fds.push_back(s.fd);
    }
  }
  fds.push_back(reaper_end.get());
  bool sent;
  {
    std::lock_guard lock(send_mutex_);
    sent = job_wire::send_frame(socket_.get(), w, fds);
  }
  if (!sent) {
    if (errno == EBADF) return R::failure(EBADF);  // a descriptor of the launch was not open: nothing was sent
    // The stream is broken: the reader sees its end; the line's other end goes with it.
    ::shutdown(socket_.get(), SHUT_RDWR);
  }
  reaper_end.reset();
  // The job's reaper answers on the job's line: the leader's pid and pidfd,
  // or why it did not start.
  pollfd p{line.get(), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kReaperAnswerLimitMs);
  } while (ready < 0 && errno == EINTR);
  std::optional<job_wire::Frame> started;
  if (ready > 0) started = job_wire::receive_frame(line.get());
  job_wire::Reader fields = started ? started->fields() : job_wire::Reader(std::string_view());
  const int error = fields.i32();
  const pid_t pid = fields.i32();
  if (!started || started->type() != job_wire::Type::Started || !fields.ok()) return R::failure(-1);
  if (error != 0) return R::failure(error);
  if (started->fds.empty()) return R::failure(-1);
  Leader leader{pid, std::move(started->fds.front()), std::move(line), std::make_shared<LeaderWatch>()};
  std::lock_guard lock(mutex_);
  leaders_[pid] = leader.watch;
  return leader;
}

void JobHostLink::release(pid_t leader) {
  {
    std::lock_guard lock(mutex_);
    leaders_.erase(leader);
    if (lost_) return;
  }
  job_wire::Writer w(job_wire::Type::Release);
  w.i32(leader);
  std::lock_guard lock(send_mutex_);
  job_wire::send_frame(socket_.get(), w);
}

bool JobHostLink::is_leader(pid_t pid) const {
  std::lock_guard lock(mutex_);
  return leaders_.count(pid) != 0;
}

bool JobHostLink::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

void JobHostLink::read_loop() {
  for (;;) {
    std::optional<job_wire::Frame> frame = job_wire::receive_frame(socket_.get());
    if (!frame) break;
    job_wire::Reader r = frame->fields();
    if (frame->type() == job_wire::Type::Exited || frame->type() == job_wire::Type::TreeEmpty) {
      const pid_t pid = r.i32();
      const int code = r.i32();
      const int status = r.i32();
      const bool exited = frame->type() == job_wire::Type::Exited;
      if (exited && !r.ok()) break;
      std::shared_ptr<LeaderWatch> watch;
      {
        std::lock_guard lock(mutex_);
        const auto it = leaders_.find(pid);
        if (it != leaders_.end()) watch = it->second;
      }
      if (!watch) continue;
      if (exited) {
        watch->settle(LeaderWatch::State::Ended, code != CLD_EXITED, status);
      } else {
        watch->empty_tree();
      }
    } else {
      break;
    }
  }
  lose();
}

void JobHostLink::lose() {
  std::map<pid_t, std::shared_ptr<LeaderWatch>> leaders;
  bool closing;
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
    closing = closing_;
    leaders = leaders_;
  }
  for (auto& [pid, watch] : leaders) watch->settle(LeaderWatch::State::Lost);
  if (closing) return;
  // The host ended by itself: collect it now.
  log::warn(kLogTarget, "process jobs: the job host ended; the next command starts another");
  ::shutdown(socket_.get(), SHUT_RDWR);
  reap_job_host(host_pid_);
  std::lock_guard lock(mutex_);
  host_reaped_ = true;
}

}  // namespace vaxo
