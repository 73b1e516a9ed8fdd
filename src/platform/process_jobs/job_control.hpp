#pragma once
// A started process job as its caller controls it: the leader's state, the
// rounds that terminate its tree, and stopping both halves to their limits.
// The jobs themselves are made by process_job.hpp.

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vaxo {

// The leader's state as seen without blocking.
struct LeaderStatus {
  enum class Kind { Running, Exited, Failed };
  Kind kind = Kind::Running;
  int exit_code = 0;   // Exited
  std::string error;   // Failed: the OS error text
  // Exited: how, as the wait reported it (terminal sessions map it themselves).
  bool signaled = false;
  int status = 0;  // the exit status, or the signal number
};

// An ended leader as a job reports it (exit_code.hpp): `signaled` and
// `status` as the wait said; `stopped`: the job's own stop had begun.
LeaderStatus ended_leader(bool signaled, int status, bool stopped);

// One round of terminating a job's tree.
enum class TreeRound {
  Empty,        // no live member was found: the tree is confirmed empty
  MembersLeft,  // live members were found and sent SIGKILL
  Failed,       // the process table could not be read; nothing can be confirmed
};

// The leader probed after a leader wait that timed out.
enum class LeaderProbe { Exited, Running, Unavailable, Failed };

class ProcessJob {
 public:
  virtual ~ProcessJob() = default;

  // A job begun without waiting for its start (begin_process_job) waits for
  // it here; call it once, before anything else. Error: why the leader did
  // not start (nothing of the job is left, or it could not be known). Other
  // jobs: started already.
  virtual Status finish_start() { return {}; }

  virtual pid_t leader_pid() const = 0;

  // A descriptor that becomes readable once the leader has exited (or the job
  // was lost, or may have news: look at leader_status and lost); -1 when the
  // job has none (then leader_status is polled). It may change over the job's
  // life: ask again before each wait.
  virtual int leader_exit_fd() const = 0;

  // Never blocks. The exit code of an exited leader: its exit status; 1 when it
  // was killed by this job's own termination; 128 + the signal number when
  // another signal ended it.
  virtual LeaderStatus leader_status() = 0;

  // Kills every live member of the tree found now (the first round also marks
  // the job as terminated). Call it repeatedly until Empty or a deadline.
  virtual TreeRound terminate_round() = 0;

  virtual LeaderProbe probe_leader() = 0;

  // Why the job was taken from its command's control and is being stopped
  // (its job host was lost); none while it runs as started. A stop still
  // confirms it in the usual way. Never blocks.
  virtual std::optional<std::string> lost() { return std::nullopt; }

  // A descriptor that becomes ready for tree_change_events() when the tree
  // may have changed (a member ended); -1 when the job has none (then rounds
  // are timed). It may change over the job's life: ask again before each wait.
  virtual int tree_change_fd() const { return -1; }
  virtual short tree_change_events() const { return POLLPRI; }
  // Whether a round is worth making only once tree_change_fd() is ready: the
  // job's own watcher kills and says when the tree is empty, so timed rounds
  // would only wake the caller.
  virtual bool rounds_on_change_only() const { return false; }
};

// Limits of a job stop; tests shorten them.
struct JobStopLimits {
  std::chrono::milliseconds tree{2000};    // confirming the tree empty
  std::chrono::milliseconds leader{5000};  // waiting for the leader to exit
  std::chrono::milliseconds poll{10};      // between tree rounds
};

struct JobStopResult {
  bool tree_confirmed = false;
  enum class Leader { Exited, Failed, TimedOut };
  Leader leader = Leader::TimedOut;
  int leader_exit_code = 0;  // Exited
  std::string leader_error;  // Failed
};

enum class JobHalf { Tree, Leader };

// Terminates the job's tree and waits for its leader, both halves at once and
// each to its own limit (both counted from the start). `half_done` (optional)
// is called as each half ends. Blocking.
JobStopResult stop_process_job(ProcessJob& job, const JobStopLimits& limits,
                               const std::function<void(JobHalf)>& half_done = {});

// Waits up to `limit` for the leader to leave Running. Blocking.
LeaderStatus wait_process_job_leader(ProcessJob& job, std::chrono::milliseconds limit);

}  // namespace vaxo
