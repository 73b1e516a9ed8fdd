/*
 * Runs a process job's stop sequence and turns its result into the stream code's own terms. The
 * plain variant hands back both halves as they ended, while the variant with phase publication
 * also keeps a shared status byte current and reduces the result to an optional fence plus the
 * leader's exit. The probe is a separate question, put to the job on its own.
 */
#include "bridge/streams/stream_job.hpp"

namespace vaxo {

namespace {

StreamStopOutcome outcome_of(const JobStopResult& r) {
  StreamStopOutcome out;
  out.tree_confirmed = r.tree_confirmed;
  switch (r.leader) {
    case JobStopResult::Leader::Exited:
      out.leader = LeaderWaitEnd::Exited;
      out.leader_exit_code = r.leader_exit_code;
      break;
    case JobStopResult::Leader::Failed:
      out.leader = LeaderWaitEnd::Failed;
      out.leader_error = r.leader_error;
      break;
    case JobStopResult::Leader::TimedOut: out.leader = LeaderWaitEnd::TimedOut; break;
  }
  return out;
}

}  // namespace

StreamStopOutcome stop_job_and_wait_leader(ProcessJob& job, const JobStopLimits& limits) {
  return outcome_of(stop_process_job(job, limits));
}

StreamStopReport stop_job_and_wait_leader_with_phase(ProcessJob& job, StreamStatus* status,
                                                     const JobStopLimits& limits) {
  using namespace stream_status;
  if (status) status->store(kStopSequenceStart);
  const StreamStopOutcome out = outcome_of(stop_process_job(job, limits, [status](JobHalf half) {
    if (!status) return;
    // Clears the ended half's bit and keeps the other: from 11, the tree ending first gives 10 and
    // the leader then 8; the other order gives 9, then 8. A plain store could bring back a bit
    // already cleared.
    status->fetch_and(static_cast<std::uint8_t>(~(half == JobHalf::Tree ? kTreePending : kLeaderPending)));
  }));
  StreamStopReport report;
  if (!out.confirmed()) {
    StreamFence fence = StreamFence::with_origin(FenceOrigin::OwnerStopRequested);
    fence.cleanup_failure = out.cleanup_failure();
    report.fence = fence;
  }
  report.leader_exited = out.leader == LeaderWaitEnd::Exited;
  report.exit_code = out.leader_exit_code;
  return report;
}

LeaderHandleState probe_leader_handle(ProcessJob& job) {
  switch (job.probe_leader()) {
    case LeaderProbe::Exited: return LeaderHandleState::Signaled;
    case LeaderProbe::Running: return LeaderHandleState::Unsignaled;
    case LeaderProbe::Unavailable: return LeaderHandleState::HandleUnavailable;
    case LeaderProbe::Failed: break;
  }
  return LeaderHandleState::ProbeFailed;
}

}  // namespace vaxo
