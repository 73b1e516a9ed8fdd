#pragma once
// The stream lifecycle: the process-wide registry behind every streamed shell
// command.
//
// It knows which streamed commands run (by the page's "commandId") and under
// which page generation each was registered, which identifiers the page has
// cancelled (for the rest of the process), and whether the program is fenced
// because a stop was left unconfirmed. It offers:
//
//  - admission (admit_stream_command): the checks a new command must pass and
//    its registration, done under one hold of the lifecycle lock together with
//    the caller's spawn step, so no cancel or page load can slip in between;
//  - stop requests: to one command (cancel_stream_command) or to every command
//    of older pages (begin_page_generation, for a page load or the exit);
//  - waiting with a deadline for commands to settle (wait_streams_stopped);
//  - the fence: the first unconfirmed stop is recorded once and never cleared,
//    and the update gate is told (mark_stop_unconfirmed), which blocks update
//    installation for the rest of the process.
//
// A registered command's owner holds a StreamRegistration until its very end.
// It watches the registration's stop cell (poll loops subscribe an eventfd to
// it), publishes its phase in the status byte, and settles its pending fence:
// disarmed when its end was confirmed, replaced with the details of an
// unconfirmed stop otherwise. Releasing the registration (explicitly or by
// destroying it) removes the entry, records an armed fence, and publishes the
// outcome to every waiter.
//
// An owner's road, in short:
//   auto admission = lifecycle.admit_stream_command(id, args.page_generation, [&] {
//     return spawn_under_stop_control(...);  // runs under the lifecycle lock
//   });
//   StreamRegistration& reg = *admission.registration;    // Started
//   job->finish_start();  // a job host's answer: awaited after unlocking, never under the lock
//   reg.set_status(stream_status::kStreaming);
//   auto wake = reg.stop_cell().subscribe();   // first, then look: no request is missed
//   ... each turn (poll() `wake` with the pipes): if (reg.stop_reason()) take the stop path ...
//   reg.disarm_fence() or reg.arm_fence(unconfirmed); send the last event;
//   reg.release();
//
// Locks: the lifecycle lock is held only for short, non-blocking steps and never
// across a wait (nor a wait for a job host or reaper); it is never held together with the update gate's lock (the
// gate is told after unlocking). Watch cells have their own leaf locks, which
// may be taken while the lifecycle lock is held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/streams/stream_fence.hpp"
#include "bridge/streams/stream_texts.hpp"
#include "bridge/update_gate.hpp"
#include "support/watch.hpp"

namespace vaxo {

// Status byte of a streamed command, shared by its owner, its stop sequence and
// cancel_stream_command. The owner stores whole values; a stop sequence with
// phase publication stores kStopSequenceStart and clears kTreePending and
// kLeaderPending atomically (fetch_and) as each half ends.
namespace stream_status {
inline constexpr std::uint8_t kRegistered = 0;
inline constexpr std::uint8_t kStreaming = 1;
inline constexpr std::uint8_t kOwnerCleanup = 2;
inline constexpr std::uint8_t kTerminalDelivery = 3;
inline constexpr std::uint8_t kTreePending = 1;    // with kStopSequence: process tree not yet confirmed
inline constexpr std::uint8_t kLeaderPending = 2;  // with kStopSequence: leader wait not yet finished
inline constexpr std::uint8_t kStopSequence = 8;   // a stop sequence with phase publication runs
inline constexpr std::uint8_t kStopSequenceStart = kStopSequence | kTreePending | kLeaderPending;  // 11
}  // namespace stream_status

using StreamStatus = std::atomic<std::uint8_t>;
using StreamStatusRef = std::shared_ptr<StreamStatus>;

// The owner phase that a status byte stands for.
OwnerPhase owner_phase_from_status(std::uint8_t status);

// A command's outcome as waiters see it; anything but Running counts as settled.
enum class StreamStopState : std::uint8_t { Unconfirmed = 0, Confirmed = 1, Running = 2 };

// Stop requests: none until the first request, whose reason then stays.
using StreamStopCell = Watch<std::optional<StopReason>>;
// A command's outcome: Running until its registration is released.
using StreamStateCell = Watch<StreamStopState>;

// Stores `reason` unless a reason is already there (the first one wins); wakes
// every receiver in either case.
void request_stream_stop(StreamStopCell& cell, StopReason reason);

// Result of wait_streams_stopped.
enum class StreamsStopped : std::uint8_t {
  Unconfirmed = 0,     // all settled, at least one without confirmation
  Confirmed = 1,       // all settled and confirmed (also: nothing to wait for)
  DeadlinePassed = 2,  // the deadline passed first
};

// Waits until every cell has settled, in turn. Without a deadline the wait is
// unbounded. Blocking; never call it with the lifecycle lock held. (A cell
// always settles: a registration publishes its outcome when it is released,
// and it is released at the latest when it is destroyed.)
StreamsStopped wait_streams_stopped(const std::vector<StreamStateCell>& cells, std::optional<Deadline> deadline);

// Deadlines the lifecycle applies; tests shorten them.
struct StreamLifecycleTimings {
  // How long cancel_stream_command waits for the cancelled command to settle.
  std::chrono::milliseconds cancel_wait{15000};
  // How long admission waits, in all, for streams of earlier pages to stop.
  std::chrono::milliseconds earlier_page_wait{10000};
};


namespace detail {
struct StreamLifecycleCore;
struct StreamLifecycleState;
}  // namespace detail

// The guard a registered command's owner holds until its very end. Move-only;
// released exactly once (release(), or the destructor).
class [[nodiscard]] StreamRegistration {
 public:
  StreamRegistration(StreamRegistration&& o) noexcept;
  StreamRegistration& operator=(StreamRegistration&& o) noexcept;
  StreamRegistration(const StreamRegistration&) = delete;
  StreamRegistration& operator=(const StreamRegistration&) = delete;
  ~StreamRegistration();

  const std::string& command_id() const { return command_id_; }
  std::uint64_t registration_number() const { return registration_number_; }

  // The reason of the first stop request, none while nobody asked. A request
  // made before streaming began is already here.
  std::optional<StopReason> stop_reason() const { return stop_.get(); }
  // The stop cell itself: subscribe() gives an eventfd for a poll loop.
  const StreamStopCell& stop_cell() const { return stop_; }

  // The status byte shared with the lifecycle entry.
  StreamStatus& status() const { return *status_; }
  const StreamStatusRef& status_ref() const { return status_; }
  void set_status(std::uint8_t value) const { status_->store(value); }

  // Armed at creation with origin "owner_outcome_missing": an owner that ends
  // without settling fences the program. The owner disarms it when its end was
  // confirmed, or arms it with the details of the unconfirmed stop.
  void disarm_fence() { pending_fence_.reset(); }
  void arm_fence(const StreamFence& fence) { pending_fence_ = fence; }

  // Hands the registration back: removes the lifecycle entry when it is still
  // this registration's, records an armed pending fence unless a fence is
  // recorded already, sets the update gate's stop-unconfirmed flag when armed,
  // and publishes Confirmed (disarmed) or Unconfirmed (armed) to every waiter.
  // Takes the lifecycle lock: never call it while holding that lock.
  void release();
  bool released() const { return core_ == nullptr; }

 private:
  friend class StreamLifecycle;
  StreamRegistration(std::shared_ptr<detail::StreamLifecycleCore> core, std::string command_id,
                     std::uint64_t registration_number, StreamStopCell stop, StreamStateCell state,
                     StreamStatusRef status);

  std::shared_ptr<detail::StreamLifecycleCore> core_;
  std::string command_id_;
  std::uint64_t registration_number_ = 0;
  std::optional<StreamFence> pending_fence_;
  StreamStopCell stop_;
  StreamStateCell state_;
  StreamStatusRef status_;
};

// Result of begin_page_generation.
struct PageGenerationChange {
  std::uint64_t generation = 0;
  // The outcome cells of every command that was asked to stop.
  std::vector<StreamStateCell> stopping;
};

// What the caller's spawn step reports to admission.
struct StreamSpawnResult {
  enum class Kind {
    Failed,              // nothing runs; `failure_text` is the refusal ("Failed to spawn: ...")
    Started,             // the process runs under stop control
    OutsideStopControl,  // the process exists but was not brought under stop control
  };
  Kind kind = Kind::Failed;
  std::string failure_text;
  // OutsideStopControl only: the process may be running although it could not
  // be confirmed to be under control. Fences the program at once.
  bool unexpected_resume = false;

  static StreamSpawnResult failed(std::string text) { return {Kind::Failed, std::move(text), false}; }
  static StreamSpawnResult started() { return {Kind::Started, {}, false}; }
  static StreamSpawnResult outside_stop_control(bool unexpected_resume) {
    return {Kind::OutsideStopControl, {}, unexpected_resume};
  }
};

// Result of admit_stream_command.
struct StreamAdmission {
  enum class Kind {
    Refused,               // `refusal` is the text; nothing was started
    CancelledBeforeStart,  // the identifier was cancelled: answer exit 130 without a process
    Started,               // registered; the owner streams
    OutsideStopControl,    // registered; the owner must stop the process and refuse
  };
  Kind kind = Kind::Refused;
  std::string refusal;
  std::optional<StreamRegistration> registration;  // Started and OutsideStopControl
};

class StreamLifecycle {
 public:
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::StreamLifecycle";

  // `gate` must outlive the lifecycle and every registration it hands out (the
  // process-wide gate in production; a fresh one in tests).
  explicit StreamLifecycle(DesktopUpdateGate& gate, StreamLifecycleTimings timings = {});
  StreamLifecycle(const StreamLifecycle&) = delete;
  StreamLifecycle& operator=(const StreamLifecycle&) = delete;

  const StreamLifecycleTimings& timings() const;

  // --- Queries, each under the lock but the first ---
  // The page generation now, read without waiting for the lock, which an
  // admission holds through its spawn (the generation only grows; admission
  // compares it under the lock).
  std::uint64_t page_generation();
  std::optional<StreamFence> fence();
  bool is_cancelled(std::string_view command_id);
  bool is_running(std::string_view command_id);
  // Outcome cells of the commands registered under a generation below `generation`.
  std::vector<StreamStateCell> streams_before(std::uint64_t generation);

  // Records `fence` when none is recorded yet; true when it was recorded. Does
  // not touch the update gate.
  bool record_fence_if_none(const StreamFence& fence);

  // Admission of a new streamed command, in this order, the lock taken afresh
  // for every round:
  //  1. a cancelled identifier: CancelledBeforeStart (asked first, so an
  //     identifier once cancelled never starts);
  //  2. the page generation differs from `decode_generation`: kStreamPageReplacedText;
  //  3. a fence is recorded: kStreamFenceText;
  //  4. commands of earlier pages still registered: unlock and wait for them
  //     (the earlier-page deadline counts from the call): all confirmed, next
  //     round; one unconfirmed, kStreamFenceText; deadline,
  //     kStreamEarlierPageStoppingText;
  //  5. the identifier is registered: kStreamAlreadyRunningText;
  //  6. `spawn` runs with the lock held. Failed: its text. Started: registered.
  //     OutsideStopControl: when `unexpected_resume`, an "owner_process_error"
  //     fence is recorded (unless one is) and, after unlocking, the gate's
  //     stop-unconfirmed flag is set; registered either way.
  // `spawn` must not call into the lifecycle, and must not throw.
  StreamAdmission admit_stream_command(const std::string& command_id, std::uint64_t decode_generation,
                                       const std::function<StreamSpawnResult()>& spawn);

  // Registers `command_id` under the current page generation with status 0, a
  // fresh stop cell and a Running outcome cell. An entry under the same
  // identifier is replaced. Admission does this after its checks; this entry
  // point is for callers that made their own.
  StreamRegistration register_stream(std::string command_id);

  // Advances the page generation and asks every registered command to stop
  // with `reason`; returns the new generation and the outcome cells of those
  // commands. For a page load (DocumentInvalidation) and the exit (ApplicationExit).
  PageGenerationChange begin_page_generation(StopReason reason);

  // The cancel_stream_command command. Remembers `command_id` as cancelled for
  // the rest of the process; a running command is asked to stop (CancelIpc)
  // and awaited for timings().cancel_wait. True when nothing ran or its stop
  // was confirmed; false when it settled unconfirmed or the wait timed out (then
  // a "cancel_wait_timeout" fence with the owner's phase is recorded, unless a
  // fence is, and the gate's flag is set). Blocking.
  bool cancel_stream_command(const std::string& command_id);

 private:
  static StreamRegistration make_registration(const std::shared_ptr<detail::StreamLifecycleCore>& core,
                                              detail::StreamLifecycleState& state, std::string command_id);

  std::shared_ptr<detail::StreamLifecycleCore> core_;
};

}  // namespace vaxo
