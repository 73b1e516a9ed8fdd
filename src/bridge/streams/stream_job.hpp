#pragma once
// The stop sequences of a streamed command's job, and what they report.
//
// A stop has two halves that run at once: the job's process tree is killed and
// confirmed empty (2 s), and the leader is awaited (5 s). Both must succeed for
// the stop to count as confirmed; otherwise the halves' outcomes name the
// CleanupFailure that a StreamFence records.
//
// The sequence with phase publication shows its progress in the command's
// status byte, which cancel_stream_command reads when its wait times out: 11
// (stop sequence, tree and leader pending) at the start, bit 1 cleared when the
// tree half ends, bit 2 cleared when the leader half ends.

#include <optional>
#include <string>

#include "bridge/streams/stream_fence.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "platform/process_jobs/process_job.hpp"

namespace vaxo {

// Both halves of a stop, as they ended.
struct StreamStopOutcome {
  bool tree_confirmed = false;
  LeaderWaitEnd leader = LeaderWaitEnd::TimedOut;
  int leader_exit_code = 0;   // leader Exited
  std::string leader_error;   // leader Failed

  bool confirmed() const { return tree_confirmed && leader == LeaderWaitEnd::Exited; }
  std::optional<CleanupFailure> cleanup_failure() const { return cleanup_failure_of(tree_confirmed, leader); }
};

// Terminates the job and waits for its leader (the time-out and process-error
// end paths, and a process that never came under stop control).
StreamStopOutcome stop_job_and_wait_leader(ProcessJob& job, const JobStopLimits& limits);

// What the stop-request and delivery-failed paths keep of a stop.
struct StreamStopReport {
  // None when confirmed; else origin "owner_stop_requested" with the cleanup
  // failure and every other field none.
  std::optional<StreamFence> fence;
  bool leader_exited = false;  // also when the tree was not confirmed
  int exit_code = 0;           // the leader's, when it exited
};

// The same sequence, publishing its phase in `status` when one is given.
StreamStopReport stop_job_and_wait_leader_with_phase(ProcessJob& job, StreamStatus* status,
                                                     const JobStopLimits& limits);

// The leader probed after a leader wait that timed out.
LeaderHandleState probe_leader_handle(ProcessJob& job);

}  // namespace vaxo
