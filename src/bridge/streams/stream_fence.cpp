/*
 * Maps stop and fence states to the fixed names used in diagnostics, and builds the rejection
 * value of a refused command. A refusal starts in stream_refusal_value, which keeps it as plain
 * text or passes the recorded fence to stream_fence_rejection_object; that adds the records which
 * the page's flags ask for and the fence can supply. The functions keep no state of their own.
 */
#include "bridge/streams/stream_fence.hpp"

namespace vaxo {

// Combines two independent results, whether the process tree is confirmed gone and how the wait
// for its leader ended. Only a confirmed tree with an exited leader gives no failure. For example,
// false with TimedOut gives TreeAndLeaderWaitTimedOut, while true with TimedOut gives
// LeaderWaitTimedOut.
std::optional<CleanupFailure> cleanup_failure_of(bool tree_confirmed, LeaderWaitEnd leader) {
  switch (leader) {
    case LeaderWaitEnd::Exited:
      if (tree_confirmed) return std::nullopt;
      return CleanupFailure::TreeUnconfirmed;
    case LeaderWaitEnd::TimedOut:
      return tree_confirmed ? CleanupFailure::LeaderWaitTimedOut : CleanupFailure::TreeAndLeaderWaitTimedOut;
    case LeaderWaitEnd::Failed:
      return tree_confirmed ? CleanupFailure::LeaderWaitFailed : CleanupFailure::TreeAndLeaderWaitFailed;
  }
  // Reached only by a value outside the enumeration, which counts as the worst case.
  return CleanupFailure::TreeAndLeaderWaitFailed;
}

// The switch has no default, so compilers can warn when a new enumerator lacks a name; "unknown"
// is left for values outside the enumeration. The other name functions follow the same pattern.
std::string_view stop_reason_name(StopReason v) {
  switch (v) {
    case StopReason::CancelIpc: return "cancel_ipc";
    case StopReason::DocumentInvalidation: return "document_invalidation";
    case StopReason::ApplicationExit: return "application_exit";
  }
  return "unknown";
}

std::string_view fence_origin_name(FenceOrigin v) {
  switch (v) {
    case FenceOrigin::OwnerTimeout: return "owner_timeout";
    case FenceOrigin::OwnerProcessError: return "owner_process_error";
    case FenceOrigin::OwnerStopRequested: return "owner_stop_requested";
    case FenceOrigin::OwnerDeliveryFailed: return "owner_delivery_failed";
    case FenceOrigin::OwnerOutcomeMissing: return "owner_outcome_missing";
    case FenceOrigin::CancelWaitTimeout: return "cancel_wait_timeout";
  }
  return "unknown";
}

std::string_view owner_phase_name(OwnerPhase v) {
  switch (v) {
    case OwnerPhase::OwnerPending: return "owner_pending";
    case OwnerPhase::OwnerStreaming: return "owner_streaming";
    case OwnerPhase::StopCleanupTreeAndLeaderPending: return "stop_cleanup_tree_and_leader_pending";
    case OwnerPhase::StopCleanupTreePending: return "stop_cleanup_tree_pending";
    case OwnerPhase::StopCleanupLeaderPending: return "stop_cleanup_leader_pending";
    case OwnerPhase::OwnerCleanup: return "owner_cleanup";
    case OwnerPhase::TerminalDelivery: return "terminal_delivery";
    case OwnerPhase::Released: return "released";
  }
  return "unknown";
}

std::string_view cleanup_failure_name(CleanupFailure v) {
  switch (v) {
    case CleanupFailure::TreeUnconfirmed: return "tree_unconfirmed";
    case CleanupFailure::LeaderWaitTimedOut: return "leader_wait_timed_out";
    case CleanupFailure::LeaderWaitFailed: return "leader_wait_failed";
    case CleanupFailure::TreeAndLeaderWaitTimedOut: return "tree_and_leader_wait_timed_out";
    case CleanupFailure::TreeAndLeaderWaitFailed: return "tree_and_leader_wait_failed";
  }
  return "unknown";
}

std::string_view leader_handle_state_name(LeaderHandleState v) {
  switch (v) {
    case LeaderHandleState::Signaled: return "signaled";
    case LeaderHandleState::Unsignaled: return "unsignaled";
    case LeaderHandleState::HandleUnavailable: return "handle_unavailable";
    case LeaderHandleState::ProbeFailed: return "probe_failed";
  }
  return "unknown";
}

// Sets the member on the record it is given and replaces a "version" already there.
void write_diagnostic_version(Json& record, unsigned version) { record["version"] = version; }

namespace {
// {"<key>": <name>, "version": 1}
Json versioned_record(std::string_view key, std::string_view name) {
  // Must start as an object. With key "origin" and name "owner_timeout" the result is
  // {"origin":"owner_timeout","version":1}.
  Json record = Json::object();
  record[std::string(key)] = std::string(name);
  write_diagnostic_version(record, 1);
  return record;
}
}  // namespace

Json stream_fence_windows_leader_wait_json(LeaderHandleState state) {
  return versioned_record("state", leader_handle_state_name(state));
}

// "message" and "streamFence" are always written, since the caller has already tested
// include_origin. Each further record needs both its flag and a value in the fence, so a page that
// asks for one must still expect it to be missing.
Json stream_fence_rejection_object(const StreamFence& fence, const StreamFenceFlags& flags) {
  Json object = Json::object();
  object["message"] = std::string(kStreamFenceText);
  object["streamFence"] = versioned_record("origin", fence_origin_name(fence.origin));
  if (flags.include_cancel_wait_owner_phase && fence.owner_phase) {
    object["streamFenceCancelWaitOwnerPhase"] = versioned_record("phase", owner_phase_name(*fence.owner_phase));
  }
  if (flags.include_cleanup && fence.cleanup_failure) {
    object["streamFenceCleanup"] = versioned_record("failure", cleanup_failure_name(*fence.cleanup_failure));
  }
  // The leader-wait record explains only one case: the tree was confirmed empty
  // on the time-out path but the leader did not exit in time.
  if (flags.include_windows_leader_wait && fence.origin == FenceOrigin::OwnerTimeout &&
      fence.cleanup_failure == CleanupFailure::LeaderWaitTimedOut && fence.leader_handle_state) {
    // The test above also guards this dereference. An empty cleanup_failure compares unequal to
    // the enumerator, so a fence without a cleanup failure gets no such record.
    object["streamFenceWindowsLeaderWait"] = stream_fence_windows_leader_wait_json(*fence.leader_handle_state);
  }
  return object;
}

// Chooses between a JSON string and the fence object. The object needs three things: the page
// asked for the origin, the refusal is exactly the fence text, and a fence is recorded.
Json stream_refusal_value(std::string_view refusal_text, const StreamFenceFlags& flags,
                          const std::optional<StreamFence>& fence) {
  // The fence text is recognised by its content, so a caller that rewords it or adds to it gets a
  // plain string. Comparing the sizes first only settles most mismatches early.
  if (!flags.include_origin || refusal_text.size() != kStreamFenceText.size() || refusal_text != kStreamFenceText) {
    return Json(std::string(refusal_text));
  }
  // With no fence recorded there is no origin to report, so even the fence text goes out as a
  // string.
  if (!fence) return Json(std::string(refusal_text));
  return stream_fence_rejection_object(*fence, flags);
}

}  // namespace vaxo
