#include "platform/process_jobs/host_link.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "platform/environment.hpp"
#include "platform/poll_set.hpp"
#include "platform/process_jobs/wire.hpp"
#include "support/logger.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

// How often the host is looked at while it holds jobs, and how long it may
// stay stopped (SIGSTOP) before it counts as lost.
constexpr int kHostLookMs = 250;
constexpr auto kHostStoppedLimit = std::chrono::seconds(1);
// How often a start whose reaper's line has closed looks at the host's word.
constexpr auto kStartLookInterval = std::chrono::milliseconds(10);

// One descriptor polled for input: 1 ready, 0 not in time, -1 the poll failed.
int poll_input(int fd, std::chrono::milliseconds left) {
  pollfd p{fd, POLLIN, 0};
  const Result<int, OsError> ready =
      poll_descriptors(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60000)));
  return ready ? *ready : -1;
}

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

void LeaderWatch::lose_reaper(std::string why) {
  std::lock_guard lock(mutex_);
  if (!now_.reaper_lost) now_.reaper_lost = std::move(why);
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
  // The program's environment, with three settings of the host's own:
  // - the marker that makes the image serve as the host;
  // - WebKit's allocator, loaded with the program image, starts a thread of
  //   its own at load time unless told to use the system allocator, and the
  //   host must have a single thread (its reapers are clones that allocate);
  // - every reaper is a fork of the host: with the host's symbols bound once
  //   at its start, no reaper binds them again on its first calls (a lookup
  //   through every library of the program's, each time).
  launch.env = merge_environment(own_environment(),
                                 {{std::string(kJobHostMarker), "1"}, {"Malloc", "1"}, {"LD_BIND_NOW", "1"}},
                                 OverridePlacement::at_end);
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
    kill_by_pidfd(child->pidfd.get());
    reap_job_host(child->pid);
    return err(ready > 0 ? "the job host did not introduce itself (it does not serve with more than one thread)"
                         : "the job host did not answer in time");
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
    : socket_(std::move(socket)),
      host_pid_(host_pid),
      host_pidfd_(std::move(host_pidfd)),
      reader_wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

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

Result<JobHostLink::PendingStart> JobHostLink::begin_spawn(const ChildLaunch& launch) {
  // The job's own line to its reaper goes with the launch, as its last
  // descriptor; every answer comes back on it.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return err(last_os_error_text());
  PendingStart pending{next_job_++, UniqueFd(ends[0]), std::make_shared<LeaderWatch>()};
  UniqueFd reaper_end(ends[1]);
  std::vector<int> fds;
  const job_wire::Writer w = job_wire::encode_spawn(pending.job, launch, fds);
  fds.push_back(reaper_end.get());
  // The watch is in place before the host can say anything of the job; a
  // link already lost starts nothing.
  {
    std::lock_guard lock(mutex_);
    if (lost_) return err(lost_reason_);
    jobs_[pending.job] = HostedJob{pending.watch};
  }
  ::eventfd_write(reader_wake_.get(), 1);  // the reader looks at the host from now on
  bool sent;
  {
    std::lock_guard lock(send_mutex_);
    sent = job_wire::send_frame(socket_.get(), w, fds);
  }
  if (!sent) {
    const int error = errno;
    if (error == EBADF) {  // a descriptor of the launch was not open: nothing was sent
      std::lock_guard lock(mutex_);
      jobs_.erase(pending.job);
      return err(os_error_text(error));
    }
    // The stream is broken: the reader sees its end, and the line's other end
    // goes with the frame.
    ::shutdown(socket_.get(), SHUT_RDWR);
  }
  return pending;
}

Result<JobHostLink::Leader> JobHostLink::finish_spawn(PendingStart pending, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<Result<Leader>> answer;
  // The reaper answers on the job's line. A line that closes unanswered lost
  // its reaper (or never reached one, when the host was lost): then the
  // host's word decides.
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pending.line) {
      const int ready = poll_input(pending.line.get(), left);
      if (ready < 0) std::this_thread::sleep_for(std::min(left, kStartLookInterval));
      if (ready > 0) answer = hear_start(pending);
    } else {
      answer = host_word_on_start(pending, left);
    }
    if (answer) break;
  }
  if (!answer) answer = err(pending.watch->now().reaper_lost.value_or(kJobReaperSilent));
  if (!*answer) release(pending.job);
  return std::move(*answer);
}

std::optional<Result<JobHostLink::Leader>> JobHostLink::hear_start(PendingStart& pending) {
  std::optional<job_wire::Frame> started = job_wire::receive_frame(pending.line.get());
  job_wire::Reader fields = started ? started->fields() : job_wire::Reader(std::string_view());
  const std::optional<job_wire::Start> start =
      started && started->type() == job_wire::Type::Started ? job_wire::read_started(fields) : std::nullopt;
  if (start && start->error != 0) return Result<Leader>(err(os_error_text(start->error)));
  if (!start || started->fds.empty()) {
    pending.line.reset();  // ended, or not the reaper talking
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    const auto it = jobs_.find(pending.job);
    if (it != jobs_.end()) it->second.leader = start->leader;
  }
  return Leader{pending.job, start->leader, std::move(started->fds.front()), std::move(pending.line),
                std::move(pending.watch)};
}

std::optional<Result<JobHostLink::Leader>> JobHostLink::host_word_on_start(const PendingStart& pending,
                                                                            std::chrono::milliseconds left) {
  const LeaderWatch::Now now = pending.watch->now();
  if (now.reaper_lost && now.tree_empty) return Result<Leader>(err(*now.reaper_lost));
  if (now.state == LeaderWatch::State::Lost) {
    return Result<Leader>(err(now.reaper_lost ? std::string(kJobHostAndReaperLost) : lost_reason()));
  }
  // The watch's descriptor stays readable once it was: then look again shortly.
  if (poll_input(pending.watch->fd(), std::chrono::milliseconds(0)) != 0) {
    std::this_thread::sleep_for(std::min(left, kStartLookInterval));
  } else {
    poll_input(pending.watch->fd(), left);
  }
  return std::nullopt;
}

Result<JobHostLink::Leader> JobHostLink::spawn(const ChildLaunch& launch) {
  Result<PendingStart> pending = begin_spawn(launch);
  if (!pending) return err(pending.error());
  return finish_spawn(std::move(*pending));
}

void JobHostLink::release(std::uint64_t job) {
  {
    std::lock_guard lock(mutex_);
    if (jobs_.erase(job) == 0 || lost_) return;
  }
  job_wire::Writer w(job_wire::Type::Release);
  w.u64(job);
  std::lock_guard lock(send_mutex_);
  job_wire::send_frame(socket_.get(), w);
}

bool JobHostLink::is_leader(pid_t pid) const {
  std::lock_guard lock(mutex_);
  for (const auto& [job, hosted] : jobs_) {
    if (hosted.leader == pid) return true;
  }
  return false;
}

bool JobHostLink::lost() const {
  std::lock_guard lock(mutex_);
  return lost_;
}

std::string JobHostLink::lost_reason() const {
  std::lock_guard lock(mutex_);
  return lost_reason_.empty() ? std::string(kJobHostEnded) : lost_reason_;
}

std::shared_ptr<LeaderWatch> JobHostLink::watch_of(std::uint64_t job) const {
  std::lock_guard lock(mutex_);
  const auto it = jobs_.find(job);
  return it == jobs_.end() ? nullptr : it->second.watch;
}

// A host that stays stopped does not answer: past its limit it is killed
// (SIGKILL ends a stopped process too), and its socket's end loses the link.
void JobHostLink::look_at_host(std::optional<std::chrono::steady_clock::time_point>& stopped_since) {
  siginfo_t info{};
  const bool stopped = ::waitid(P_PID, static_cast<id_t>(host_pid_), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
                       info.si_pid == host_pid_;
  if (!stopped) {
    stopped_since.reset();
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!stopped_since) stopped_since = now;
  if (now - *stopped_since < kHostStoppedLimit) return;
  {
    std::lock_guard lock(mutex_);
    if (lost_reason_.empty()) lost_reason_ = kJobHostStopped;
  }
  log::warn(kLogTarget, "process jobs: the job host {} stayed stopped; it is killed", host_pid_);
  kill_by_pidfd(host_pidfd_.get());
}

void JobHostLink::read_loop() {
  std::optional<std::chrono::steady_clock::time_point> stopped_since;
  for (;;) {
    bool watching;
    {
      std::lock_guard lock(mutex_);
      watching = !jobs_.empty();
    }
    pollfd p[2] = {{socket_.get(), POLLIN, 0}, {reader_wake_.get(), POLLIN, 0}};
    const Result<int, OsError> ready = poll_descriptors(p, 2, watching ? kHostLookMs : -1);
    if (watching) look_at_host(stopped_since);
    if (!ready) break;
    if (p[1].revents) {
      eventfd_t drained;
      ::eventfd_read(reader_wake_.get(), &drained);
    }
    if (!p[0].revents) continue;
    std::optional<job_wire::Frame> frame = job_wire::receive_frame(socket_.get());
    if (!frame) break;
    job_wire::Reader r = frame->fields();
    const std::uint64_t job = r.u64();
    std::shared_ptr<LeaderWatch> watch = watch_of(job);
    if (frame->type() == job_wire::Type::Exited) {
      const std::optional<job_wire::LeaderEnd> end = job_wire::read_exited(r);
      if (!end) break;
      if (watch) watch->settle(LeaderWatch::State::Ended, end->signaled, end->status);
    } else if (frame->type() == job_wire::Type::TreeEmpty) {
      if (!r.ok()) break;
      if (watch) watch->empty_tree();
    } else if (frame->type() == job_wire::Type::ReaperLost) {
      const auto why = static_cast<job_wire::ReaperLoss>(r.u8());
      if (!r.ok()) break;
      if (watch) watch->lose_reaper(why == job_wire::ReaperLoss::Stopped ? kJobReaperStopped : kJobReaperEnded);
    } else {
      break;
    }
  }
  lose();
}

void JobHostLink::lose() {
  std::vector<std::shared_ptr<LeaderWatch>> watches;
  bool closing;
  {
    std::lock_guard lock(mutex_);
    lost_ = true;
    if (lost_reason_.empty()) lost_reason_ = kJobHostEnded;
    closing = closing_;
    for (const auto& [job, hosted] : jobs_) watches.push_back(hosted.watch);
  }
  for (const auto& watch : watches) watch->settle(LeaderWatch::State::Lost);
  if (closing) return;
  // The host ended by itself: collect it now.
  log::warn(kLogTarget, "process jobs: the job host ended; the next command starts another");
  ::shutdown(socket_.get(), SHUT_RDWR);
  reap_job_host(host_pid_);
  std::lock_guard lock(mutex_);
  host_reaped_ = true;
}

}  // namespace vaxo
