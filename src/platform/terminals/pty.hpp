#pragma once
// Pseudo-terminals for terminal sessions.
//
// open_pty() gives a master, which the program keeps, and a slave, which a
// child started by PtySlave::spawn() gets as its controlling terminal and as
// descriptors 0 to 2, in a session and process group of its own. The master
// hands out one writer (input to the child) and any number of readers (the
// child's output); the program's own master descriptors are non-blocking, and
// every wait polls together with a caller's stop descriptor, so no wait here
// lasts longer than the caller wants.
//
// Destroying the PtyMaster is closing the terminal: every reader cloned from
// it takes what output is already there and then reports the end, even while
// a background process still holds the slave open.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process_jobs/process_job.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

struct PtyPair;

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// One read from a PtyReader.
struct PtyRead {
  enum class Kind {
    Data,     // `size` bytes were read
    End,      // end of output: the child side is closed, or the master was closed
    Stopped,  // the stop descriptor became readable
    Failed,   // `error` holds the errno value
  };
  Kind kind = Kind::End;
  std::size_t size = 0;
  int error = 0;
};

// The child's output. Move-only; owns its own descriptor of the master.
class PtyReader {
 public:
  PtyReader(PtyReader&&) noexcept = default;
  PtyReader& operator=(PtyReader&&) noexcept = default;

  // Waits for output, reads at most `capacity` bytes. `stop_fd` (or -1) is
  // polled with the master and wins when both are ready. Interrupted waits and
  // reads are retried.
  PtyRead read(char* buffer, std::size_t capacity, int stop_fd);

 private:
  friend class PtyMaster;
  PtyReader(UniqueFd fd, std::shared_ptr<const UniqueFd> hangup, UniqueFd epoll)
      : fd_(std::move(fd)), hangup_(std::move(hangup)), epoll_(std::move(epoll)) {}
  UniqueFd fd_;
  std::shared_ptr<const UniqueFd> hangup_;  // eventfd, readable once the master is closed
  UniqueFd epoll_;         // the master, the hangup and the last stop descriptor, kept set up between waits
  int watched_stop_ = -1;  // the stop descriptor in `epoll_`
  bool hung_up_ = false;
};

// The child's input. Move-only; owns its own descriptor of the master.
class PtyWriter {
 public:
  PtyWriter(PtyWriter&&) noexcept = default;
  PtyWriter& operator=(PtyWriter&&) noexcept = default;

  // Writes every byte of `data` unchanged. When the terminal has no room, it
  // waits on poll until there is, or until `stop_fd` (or -1) becomes readable;
  // the error is then kPtyWriteStopped. Bytes written before an error stay
  // written. Other errors: the OS error text.
  Status write_all(std::string_view data, int stop_fd);

 private:
  friend class PtyMaster;
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

inline constexpr const char* kPtyWriteStopped = "the terminal session is closing";

class PtyMaster {
 public:
  PtyMaster(PtyMaster&&) noexcept = default;
  PtyMaster& operator=(PtyMaster&& o) noexcept;
  PtyMaster(const PtyMaster&) = delete;
  PtyMaster& operator=(const PtyMaster&) = delete;
  // Closes the terminal for every reader (see above).
  ~PtyMaster();

  // TIOCSWINSZ: the child's foreground group gets SIGWINCH. Error: the OS text.
  Status resize(PtySize size);
  Result<PtyReader> clone_reader();
  // The input side; only once per master.
  Result<PtyWriter> take_writer();

 private:
  friend Result<PtyPair> open_pty(PtySize size);
  PtyMaster(UniqueFd fd, std::shared_ptr<const UniqueFd> hangup) : fd_(std::move(fd)), hangup_(std::move(hangup)) {}
  void hang_up();
  UniqueFd fd_;
  std::shared_ptr<const UniqueFd> hangup_;
  bool writer_taken_ = false;
};

// How the child ended.
struct PtyExitStatus {
  bool signaled = false;  // false: exited with `value` as its status; true: killed by signal `value`
  int value = 0;
};

struct PtyWait {
  enum class Kind {
    Ended,    // the child has ended (still unreaped); `status` says how
    Stopped,  // the stop descriptor became readable first
    Failed,   // the child cannot be waited for (`error` holds the errno value)
  };
  Kind kind = Kind::Failed;
  PtyExitStatus status;
  int error = 0;
};

// The child: the leader of its own session and process group (its group id is
// its pid), and of a process job (process_job.hpp) that holds everything it
// starts. Owned by one thread. Destroying a child that has not been reaped
// stops its job and reaps it.
class PtyChild {
 public:
  PtyChild(PtyChild&& o) noexcept = default;
  PtyChild& operator=(PtyChild&&) = delete;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  ~PtyChild();

  pid_t pid() const { return pid_; }

  // Waits until the child has ended or `stop_fd` (or -1) becomes readable. The
  // child is left unreaped, so its pid and group id cannot be reused yet.
  PtyWait wait(int stop_fd);
  // Sends `signal` to the child's process group. Does nothing once the child
  // has been reaped (its ids may belong to someone else by then).
  void signal_group(int signal);
  // Terminates the child's whole job: every process it started, whatever
  // session or group it moved to. True when the job was confirmed empty.
  bool stop_job(const JobStopLimits& limits);
  // Collects the ended child (blocks until it has ended) and closes its job,
  // terminating nothing. Idempotent.
  void reap();

 private:
  friend class PtySlave;
  explicit PtyChild(std::unique_ptr<ProcessJob> job) : pid_(job->leader_pid()), job_(std::move(job)) {}
  pid_t pid_ = -1;
  std::unique_ptr<ProcessJob> job_;  // null once reaped
};

// What a child runs. Paths and texts containing NUL are refused at spawn.
struct PtyCommand {
  std::string program;
  std::vector<std::string> args;  // after argv[0], which is `program`
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;  // laid over the program's own environment
};

class PtySlave {
 public:
  PtySlave(PtySlave&&) noexcept = default;
  PtySlave& operator=(PtySlave&&) noexcept = default;

  const std::string& path() const { return path_; }

  // Starts `command` on this terminal: a new session whose controlling
  // terminal is the slave, the slave on descriptors 0 to 2 and no other
  // descriptor, every signal at its default and none blocked. Working folder:
  // `cwd` when it is an existing folder, else the command environment's HOME
  // when that is one, else the program's own. Environment: the program's own,
  // `env` laid over it by exact name, TERM=xterm-256color when still unset.
  // Exec failures are reported here (the OS error text), never as an exit.
  // The child starts inside a new job of `host`.
  Result<PtyChild> spawn(const PtyCommand& command) const;
  Result<PtyChild> spawn(const PtyCommand& command, JobHost& host) const;

 private:
  friend Result<PtyPair> open_pty(PtySize size);
  PtySlave(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;  // held open until the child has its own, so output is never lost to an early EIO
  std::string path_;
};

struct PtyPair {
  PtyMaster master;
  PtySlave slave;
};

// posix_openpt(O_RDWR|O_NOCTTY|O_CLOEXEC), grantpt, unlockpt, ptsname_r, the
// size set with TIOCSWINSZ. Error: the OS text.
Result<PtyPair> open_pty(PtySize size);

// The pieces of spawn() that decide, exposed for tests.
// `base` holds "NAME=VALUE" entries (entries without "=" are dropped).
std::vector<std::string> pty_environment(const std::vector<std::string>& base,
                                         const std::vector<std::pair<std::string, std::string>>& overrides);
// The folder the child starts in, from `cwd` and the child's environment;
// none means the program's own.
std::optional<std::string> pty_working_folder(const std::optional<std::string>& cwd,
                                              const std::vector<std::string>& environment);

}  // namespace vaxo
