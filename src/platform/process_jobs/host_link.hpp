#pragma once
// The program's side of its job host process (host_process.hpp): starts the
// host, asks it to start job leaders, and lets them go (the messages are
// described in wire.hpp).
//
// A leader started here is the child of its job's reaper (reaper.hpp), not
// ours; the job talks to its reaper over the line that comes with the leader.
// What the host says of a job whose reaper was lost (the loss, the leader's
// end, the job's emptiness) comes here: the job's LeaderWatch's descriptor
// becomes readable. The watch is in place before the host is asked, so
// nothing it says is missed, and a link already lost starts nothing. The
// leader stays unreaped, so its pid keeps naming it, until release(). One
// thread reads the socket and looks at the host: a host that stays stopped
// past its limit is lost, and is killed. Any thread may spawn or release.
// Destroying the link closes the socket: the host ends and is reaped here.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process_jobs/child_launch.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// What happened to a job's host or reaper, as the job's error says it.
inline constexpr const char* kJobHostEnded = "the job host has ended";
inline constexpr const char* kJobHostStopped = "the job host stopped answering and was killed";
inline constexpr const char* kJobReaperEnded = "the command's reaper process ended";
inline constexpr const char* kJobReaperStopped = "the command's reaper process stopped answering and was killed";
inline constexpr const char* kJobReaperSilent = "the command's reaper process did not answer in time";
inline constexpr const char* kJobHostAndReaperLost = "the job host and the command's reaper process were both lost";

// How a hosted job stands, as the host reported it (once it holds the job).
class LeaderWatch {
 public:
  enum class State { Running, Ended, Lost };
  struct Now {
    State state = State::Running;
    bool signaled = false;  // Ended: killed by signal `status`, else exited with it
    int status = 0;
    bool tree_empty = false;  // nothing of the job is left
    std::optional<std::string> reaper_lost;  // the host took the job over: why
  };
  LeaderWatch();
  // Readable once the state has left Running, the reaper was lost or the
  // tree is empty (and from then on).
  int fd() const { return ready_.get(); }
  Now now() const;

 private:
  friend class JobHostLink;
  void settle(State state, bool signaled = false, int status = 0);
  void empty_tree();
  void lose_reaper(std::string why);
  UniqueFd ready_;
  mutable std::mutex mutex_;
  Now now_;
};

class JobHostLink {
 public:
  // Starts the host from the program's own executable and waits up to `limit`
  // for it to answer. Error: why there is no host.
  static Result<std::shared_ptr<JobHostLink>> start(std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~JobHostLink();
  JobHostLink(const JobHostLink&) = delete;
  JobHostLink& operator=(const JobHostLink&) = delete;

  pid_t host_pid() const { return host_pid_; }

  struct Leader {
    std::uint64_t job = 0;
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd reaper;  // the line to the job's reaper
    std::shared_ptr<LeaderWatch> watch;
  };
  // A launch handed to the host, whose reaper has not answered yet.
  struct PendingStart {
    std::uint64_t job = 0;
    UniqueFd line;
    std::shared_ptr<LeaderWatch> watch;
  };
  // Hands `launch` to the host without waiting for its start. Error: why
  // nothing was sent (the OS error text, or the host's loss).
  Result<PendingStart> begin_spawn(const ChildLaunch& launch);
  // Waits up to `limit` for the reaper's answer (or, should the reaper be
  // lost, for the host's word that nothing of the job is left). Error: why
  // the leader did not start; the job is released.
  Result<Leader> finish_spawn(PendingStart pending, std::chrono::milliseconds limit = std::chrono::seconds(10));
  Result<Leader> spawn(const ChildLaunch& launch);
  // The job is gone: the host reaps the leader once it has ended. Before its
  // start was heard: the start is given up, and its reaper killed.
  void release(std::uint64_t job);
  // A leader started here and not yet released.
  bool is_leader(pid_t pid) const;
  // The host has ended (or stopped answering): nothing more can be started.
  bool lost() const;
  // Why the host was lost (kJobHostEnded unless it was killed for stopping).
  std::string lost_reason() const;

 private:
  JobHostLink(UniqueFd socket, pid_t host_pid, UniqueFd host_pidfd);
  // The reaper's answer to a start: the leader, or why it did not start;
  // none when the line closed unanswered (then the host's word decides).
  std::optional<Result<Leader>> hear_start(PendingStart& pending);
  // What the host said of a start whose reaper was lost; none while it has
  // said nothing that ends the start (waits up to `left` for it).
  std::optional<Result<Leader>> host_word_on_start(const PendingStart& pending, std::chrono::milliseconds left);
  void read_loop();
  void look_at_host(std::optional<std::chrono::steady_clock::time_point>& stopped_since);
  void lose();
  std::shared_ptr<LeaderWatch> watch_of(std::uint64_t job) const;

  struct HostedJob {
    std::shared_ptr<LeaderWatch> watch;
    pid_t leader = 0;  // once started
  };

  UniqueFd socket_;
  const pid_t host_pid_;
  UniqueFd host_pidfd_;
  UniqueFd reader_wake_;  // the reader looks again (a job was added)
  std::atomic<std::uint64_t> next_job_{1};
  std::mutex send_mutex_;
  mutable std::mutex mutex_;  // the members below
  bool lost_ = false;
  std::string lost_reason_;
  bool closing_ = false;
  bool host_reaped_ = false;
  std::map<std::uint64_t, HostedJob> jobs_;
  std::thread reader_;
};

}  // namespace vaxo
