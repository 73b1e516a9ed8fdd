#pragma once
// The stream fence record and the refusal the page receives while it stands.
//
// Once a streamed command's stop is left unconfirmed, the stream lifecycle
// records one StreamFence (the first one wins, it is never cleared) and every
// new streamed command is refused with kStreamFenceText. A page that sets
// "includeStreamFenceOrigin" gets, instead of the plain text, an object that
// describes the recorded fence:
//
//   {"message":<fence text>,
//    "streamFence":{"origin":"owner_timeout","version":1},
//    "streamFenceCancelWaitOwnerPhase":{"phase":...,"version":1},   (optional)
//    "streamFenceCleanup":{"failure":...,"version":1},              (optional)
//    "streamFenceWindowsLeaderWait":{"state":...,"version":1}}      (optional)
//
// Keys come out in ascending byte order at every level (the object is assembled
// as a map). The byte values of the enums below are part of the record's
// definition; the JSON names are what the page sees.

#include <cstdint>
#include <optional>
#include <string_view>

#include "bridge/streams/stream_texts.hpp"
#include "support/json.hpp"

namespace vaxo {


// Why a stop was requested (first reason wins on a stream's stop cell).
enum class StopReason : std::uint8_t {
  CancelIpc = 0,             // "cancel_ipc": cancel_stream_command
  DocumentInvalidation = 1,  // "document_invalidation": the main window started loading a page
  ApplicationExit = 2,       // "application_exit": the exit sequence
};

// Where the recorded unconfirmed stop came from.
enum class FenceOrigin : std::uint8_t {
  OwnerTimeout = 0,         // the command's time-out fired and its stop was not confirmed
  OwnerProcessError = 1,    // I/O with the process failed, or it never came under stop control
  OwnerStopRequested = 2,   // a cancel, page load or exit stop was served and not confirmed
  OwnerDeliveryFailed = 3,  // an event could not be delivered and the stop was not confirmed
  OwnerOutcomeMissing = 4,  // the registration was released without its owner settling
  CancelWaitTimeout = 5,    // cancel_stream_command waited its full deadline
};

// What the command's owner was doing, derived from its status byte
// (see owner_phase_from_status in stream_lifecycle.hpp).
enum class OwnerPhase : std::uint8_t {
  OwnerPending = 0,
  OwnerStreaming = 1,
  StopCleanupTreeAndLeaderPending = 2,
  StopCleanupTreePending = 3,
  StopCleanupLeaderPending = 4,
  OwnerCleanup = 5,
  TerminalDelivery = 6,
  Released = 7,
};

// Which half of a stop sequence was not confirmed: the process tree (the
// command's process group still had live members) and/or the leader wait.
enum class CleanupFailure : std::uint8_t {
  TreeUnconfirmed = 0,
  LeaderWaitTimedOut = 1,
  LeaderWaitFailed = 2,
  TreeAndLeaderWaitTimedOut = 3,
  TreeAndLeaderWaitFailed = 4,
};

// The leader process as probed after a leader wait that timed out.
enum class LeaderHandleState : std::uint8_t {
  Signaled = 0,           // the leader has exited (its pidfd is readable)
  Unsignaled = 1,         // the leader is still running
  HandleUnavailable = 2,  // the leader was already reaped: nothing left to probe
  ProbeFailed = 3,        // the probe itself failed
};

// How the leader half of a stop sequence ended.
enum class LeaderWaitEnd : std::uint8_t { Exited, Failed, TimedOut };

// The cleanup failure for a stop sequence's two halves; none when both were
// confirmed (tree empty and leader exited).
std::optional<CleanupFailure> cleanup_failure_of(bool tree_confirmed, LeaderWaitEnd leader);

std::string_view stop_reason_name(StopReason v);
std::string_view fence_origin_name(FenceOrigin v);
std::string_view owner_phase_name(OwnerPhase v);
std::string_view cleanup_failure_name(CleanupFailure v);
std::string_view leader_handle_state_name(LeaderHandleState v);

// The first unconfirmed stop of the process. Every field but the origin is
// optional (a byte of 0xff in the record's wire form).
struct StreamFence {
  FenceOrigin origin = FenceOrigin::OwnerOutcomeMissing;
  std::optional<StopReason> stop_reason;
  std::optional<LeaderHandleState> leader_handle_state;
  std::optional<CleanupFailure> cleanup_failure;
  std::optional<OwnerPhase> owner_phase;

  static StreamFence with_origin(FenceOrigin origin) { return StreamFence{origin, {}, {}, {}, {}}; }
  bool operator==(const StreamFence&) const = default;
};

// The page's fence flags of execute_authorized_stream_command. The four
// "accepted" flags are decoded and carried but add nothing to the object.
struct StreamFenceFlags {
  bool include_origin = false;                   // "includeStreamFenceOrigin"
  bool include_cleanup = false;                  // "includeStreamFenceCleanup"
  bool include_windows_taskkill = false;         // "includeStreamFenceWindowsTaskkill" (accepted)
  bool include_windows_taskkill_root_report = false;  // "includeStreamFenceWindowsTaskkillRootReport" (accepted)
  bool include_cancel_wait_owner_phase = false;  // "includeStreamFenceCancelWaitOwnerPhase"
  bool include_stop_request_source = false;      // "includeStreamFenceStopRequestSource" (accepted)
  bool include_darwin_stop = false;              // "includeStreamFenceDarwinStop" (accepted)
  bool include_windows_leader_wait = false;      // "includeStreamFenceWindowsLeaderWait"
};

// Adds "version": `version` to a diagnostics record being built.
void write_diagnostic_version(Json& record, unsigned version);

// {"state": <name>, "version": 1}
Json stream_fence_windows_leader_wait_json(LeaderHandleState state);

// The rejection object for `fence` with the members `flags` ask for.
Json stream_fence_rejection_object(const StreamFence& fence, const StreamFenceFlags& flags);

// The error value of a streamed command refused with `refusal_text`: the fence
// object when the page set "includeStreamFenceOrigin", the text is exactly the
// fence text and a fence is recorded (`fence`, as the lifecycle holds it);
// otherwise the text as a JSON string.
Json stream_refusal_value(std::string_view refusal_text, const StreamFenceFlags& flags,
                          const std::optional<StreamFence>& fence);

}  // namespace vaxo
