#include "platform/terminals/pty.hpp"
#include "support/posix_path.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>

#include "platform/environment.hpp"
#include "platform/file_names.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

constexpr std::string_view kDefaultTerm = "xterm-256color";

// A folder the child can start in; a path holding NUL names none.
bool pty_start_folder(const std::string& path) {
  return path.find('\0') == std::string::npos && is_folder(path);
}



}  // namespace

// ---------------------------------------------------------------------------
// Reader and writer

namespace {

// What an epoll entry of a reader stands for.
enum PtyReaderSource : std::uint64_t { kPtyOutput, kPtyHangup, kPtyStop };

bool watch_pty_source(int epoll_fd, int op, int fd, PtyReaderSource source) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = source;
  return ::epoll_ctl(epoll_fd, op, fd, &ev) == 0;
}

}  // namespace

PtyRead PtyReader::read(char* buffer, std::size_t capacity, int stop_fd) {
  if (stop_fd != watched_stop_) {
    // The set is kept between reads (a wait costs no registration), so only
    // a new stop descriptor changes it.
    if (watched_stop_ >= 0) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watched_stop_, nullptr);
    watched_stop_ = -1;
    if (stop_fd >= 0) {
      if (!watch_pty_source(epoll_.get(), EPOLL_CTL_ADD, stop_fd, kPtyStop)) return {PtyRead::Kind::Failed, 0, errno};
      watched_stop_ = stop_fd;
    }
  }
  while (true) {
    epoll_event ready[3];
    const int count = ::epoll_wait(epoll_.get(), ready, 3, -1);
    if (count < 0) {
      if (errno == EINTR) continue;
      return {PtyRead::Kind::Failed, 0, errno};
    }
    for (int k = 0; k < count; ++k) {
      if (ready[k].data.u64 == kPtyStop) return {PtyRead::Kind::Stopped, 0, 0};
    }
    for (int k = 0; k < count; ++k) {
      if (ready[k].data.u64 == kPtyHangup) hung_up_ = true;
    }

    const ssize_t n = ::read(fd_.get(), buffer, capacity);
    if (n > 0) return {PtyRead::Kind::Data, static_cast<std::size_t>(n), 0};
    // EIO: no process holds the slave any more. Linux flushes pending
    // terminal output into the master before it answers EIO or EAGAIN, so
    // nothing written before is lost.
    if (n == 0 || errno == EIO) return {PtyRead::Kind::End, 0, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Closed by us and drained: the end, whoever still holds the slave.
      if (hung_up_) return {PtyRead::Kind::End, 0, 0};
      continue;
    }
    if (errno == EINTR) continue;
    return {PtyRead::Kind::Failed, 0, errno};
  }
}

Status PtyWriter::write_all(std::string_view data, int stop_fd) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return err(last_os_error_text());
    // No room: the child is not reading. Wait for room or for the stop.
    while (true) {
      pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
      const nfds_t count = stop_fd >= 0 ? 2 : 1;
      if (::poll(fds, count, -1) < 0) {
        if (errno == EINTR) continue;
        return err(last_os_error_text());
      }
      if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) return err(kPtyWriteStopped);
      break;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Master

PtyMaster& PtyMaster::operator=(PtyMaster&& o) noexcept {
  if (this != &o) {
    hang_up();
    fd_ = std::move(o.fd_);
    hangup_ = std::move(o.hangup_);
    writer_taken_ = o.writer_taken_;
  }
  return *this;
}

PtyMaster::~PtyMaster() { hang_up(); }

void PtyMaster::hang_up() {
  if (hangup_) eventfd_write(hangup_->get(), 1);
  hangup_.reset();
  fd_.reset();
}

Status PtyMaster::resize(PtySize size) {
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(fd_.get(), TIOCSWINSZ, &ws) != 0) return err(last_os_error_text());
  return {};
}

Result<PtyReader> PtyMaster::clone_reader() {
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return err(last_os_error_text());
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll || !watch_pty_source(epoll.get(), EPOLL_CTL_ADD, fd.get(), kPtyOutput) ||
      !watch_pty_source(epoll.get(), EPOLL_CTL_ADD, hangup_->get(), kPtyHangup)) {
    return err(last_os_error_text());
  }
  return PtyReader(std::move(fd), hangup_, std::move(epoll));
}

Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return err("cannot take writer more than once");
  UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd) return err(last_os_error_text());
  writer_taken_ = true;
  return PtyWriter(std::move(fd));
}

Result<PtyPair> open_pty(PtySize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return err(last_os_error_text());
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return err(last_os_error_text());
  char name[128];
  if (int rc = ::ptsname_r(master.get(), name, sizeof name); rc != 0) return err(os_error_text(rc));

  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (::ioctl(master.get(), TIOCSWINSZ, &ws) != 0) return err(last_os_error_text());
  // Our ends never block: the reader and the writer wait on poll instead.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return err(last_os_error_text());

  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return err(last_os_error_text());
  // Line editing of multi-byte characters (erase removes a whole character).
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) == 0) {
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }

  auto hangup = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!*hangup) return err(last_os_error_text());

  return PtyPair{PtyMaster(std::move(master), std::move(hangup)), PtySlave(std::move(slave), name)};
}

// ---------------------------------------------------------------------------
// Child

PtyChild::~PtyChild() {
  if (job_) {
    stop_job(JobStopLimits{});
    reap();
  }
}

PtyWait PtyChild::wait(int stop_fd) {
  if (!job_) return {PtyWait::Kind::Failed, {}, ECHILD};
  bool exit_fd_ready = false;
  while (true) {
    const LeaderStatus s = job_->leader_status();
    if (s.kind == LeaderStatus::Kind::Exited) return {PtyWait::Kind::Ended, {s.signaled, s.status}, 0};
    if (s.kind == LeaderStatus::Kind::Failed) return {PtyWait::Kind::Failed, {}, ECHILD};
    // Still running: wait for its end (the pidfd) or for the stop; without a
    // pidfd, look again every 10 ms.
    const int exit_fd = exit_fd_ready ? -1 : job_->leader_exit_fd();
    pollfd fds[2] = {{stop_fd, POLLIN, 0}, {exit_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, exit_fd >= 0 ? -1 : 10);
    if (ready < 0 && errno != EINTR) return {PtyWait::Kind::Failed, {}, errno};
    if (stop_fd >= 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) return {PtyWait::Kind::Stopped, {}, 0};
    if (exit_fd >= 0 && fds[1].revents) exit_fd_ready = true;
  }
}

void PtyChild::signal_group(int signal) {
  if (job_) ::kill(-pid_, signal);
}

bool PtyChild::stop_job(const JobStopLimits& limits) {
  if (!job_) return false;
  return stop_process_job(*job_, limits).tree_confirmed;
}

void PtyChild::reap() {
  if (!job_) return;
  wait(-1);      // the leader may be the job host's child: ask the job, not waitid
  job_.reset();  // collects the leader
}

// ---------------------------------------------------------------------------
// Spawn

std::vector<std::string> pty_environment(const std::vector<std::string>& base,
                                         const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out = merge_environment(base, overrides, OverridePlacement::at_end);
  const bool has_term = std::any_of(out.begin(), out.end(), [](const std::string& e) { return environment_entry_name(e) == "TERM"; });
  if (!has_term) out.push_back("TERM=" + std::string(kDefaultTerm));
  return out;
}

std::optional<std::string> pty_working_folder(const std::optional<std::string>& cwd,
                                              const std::vector<std::string>& environment) {
  if (cwd && pty_start_folder(*cwd)) return cwd;
  for (const std::string& entry : environment) {
    if (environment_entry_name(entry) == "HOME") {
      std::string home = entry.substr(5);
      if (!home.empty() && pty_start_folder(home)) return home;
      break;
    }
  }
  return std::nullopt;
}

Result<PtyChild> PtySlave::spawn(const PtyCommand& command) const { return spawn(command, process_job_host()); }

Result<PtyChild> PtySlave::spawn(const PtyCommand& command, JobHost& host) const {
  // A NUL would silently cut a text short: the child would run something
  // other than what was asked. Refuse before any system call.
  if (posix_path::has_nul(command.program) || std::any_of(command.args.begin(), command.args.end(), posix_path::has_nul)) {
    return err("the command contains a NUL character");
  }
  for (const auto& [name, value] : command.env) {
    if (name.empty() || name.find('=') != std::string::npos || posix_path::has_nul(name) || posix_path::has_nul(value)) {
      return err("an environment entry has an empty name, a name with \"=\" or a NUL character");
    }
  }

  ChildLaunch launch;
  launch.program = command.program;
  launch.argv.push_back(command.program);
  launch.argv.insert(launch.argv.end(), command.args.begin(), command.args.end());
  launch.env = pty_environment(own_environment(), command.env);
  launch.cwd = pty_working_folder(command.cwd, launch.env);
  // Opened after setsid without O_NOCTTY: the slave becomes the new session's
  // controlling terminal (what TIOCSCTTY does).
  launch.stdio = {ChildStdio::open(path_, O_RDWR), ChildStdio::dup(STDIN_FILENO), ChildStdio::dup(STDIN_FILENO)};

  Result<std::unique_ptr<ProcessJob>> job = start_in_job(std::move(launch), host);
  if (!job) return err(job.error());
  return PtyChild(std::move(*job));
}

}  // namespace vaxo
