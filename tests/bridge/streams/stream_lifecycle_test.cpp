/*
 * Exercises the life of a streamed command: admission, registration, stop request, and the verdict
 * its owner leaves behind. An owner settles by disarming or arming a fence and then releasing its
 * registration; the release removes the entry and wakes whoever waits on it in a cancel, an
 * admission or wait_streams_stopped. A stop that is not confirmed leaves a fence in the
 * StreamLifecycle and marks the DesktopUpdateGate, and from then on new commands are refused.
 * Tests where a release must end the wait use long deadlines, and tests where the deadline itself
 * must pass use short ones.
 */
#include "bridge/streams/stream_lifecycle.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <future>
#include <thread>

namespace vaxo {
namespace {

using namespace std::chrono_literals;

constexpr auto kLongWait = 10s;  // a deadline for events that must happen

class StreamLifecycleTest : public testing::Test {
 protected:
  // Short deadlines by default; tests that wait for a release use their own.
  explicit StreamLifecycleTest(StreamLifecycleTimings timings = {50ms, 50ms}) : lifecycle(gate, timings) {}

  // An owner on its own thread: waits for a stop request, then ends confirmed
  // or not, as a streaming task does.
  std::thread owner_that_stops(StreamRegistration reg, bool confirmed) {
    // The registration moves into the thread, which then owns it, and the caller must join. The
    // ASSERT leaves only the lambda: if no stop request comes in time, the registration is dropped
    // unsettled, which counts as an unconfirmed stop.
    return std::thread([reg = std::move(reg), confirmed]() mutable {
      auto seen = reg.stop_cell().wait_until([](auto r) { return r.has_value(); }, SteadyClock::now() + kLongWait);
      ASSERT_TRUE(seen.has_value());
      if (confirmed) {
        reg.disarm_fence();
      } else {
        // Carries the reason actually seen in the stop cell, so a test can check that it reached
        // the recorded fence. It must be armed before the release, because the release publishes
        // the outcome.
        StreamFence fence = StreamFence::with_origin(FenceOrigin::OwnerStopRequested);
        fence.stop_reason = *reg.stop_reason();
        fence.cleanup_failure = CleanupFailure::TreeUnconfirmed;
        reg.arm_fence(fence);
      }
      reg.release();
    });
  }

  // Wraps admission with a spawn callback that counts its calls and returns a chosen result. A
  // count that stays at zero shows the command was refused before anything was started.
  StreamAdmission admit(const std::string& id, std::uint64_t generation, int* spawns = nullptr,
                        StreamSpawnResult result = StreamSpawnResult::started()) {
    return lifecycle.admit_stream_command(id, generation, [&] {
      if (spawns) ++*spawns;
      return result;
    });
  }

  // Declared before the lifecycle because members are built in declaration order and the
  // lifecycle's constructor takes the gate.
  DesktopUpdateGate gate;
  StreamLifecycle lifecycle;
};

// With ten seconds for both timings, waits in these tests end through a release and not through
// the deadline, even on a slow machine.
class StreamLifecycleLongWaits : public StreamLifecycleTest {
 protected:
  StreamLifecycleLongWaits() : StreamLifecycleTest({kLongWait, kLongWait}) {}
};

// Values 0 to 2 map one to one. In the rows with 8 set, 1 stands for a pending tree and 2 for a
// pending leader: 11 is 8+2+1, both pending; 9 leaves the tree, 10 the leader. With both cleared,
// 8 reads as terminal delivery.
TEST(StreamStatus, OwnerPhaseFollowsTheStatusByte) {
  using P = OwnerPhase;
  const std::pair<std::uint8_t, OwnerPhase> cases[] = {
      {0, P::OwnerPending},
      {1, P::OwnerStreaming},
      {2, P::OwnerCleanup},
      {3, P::TerminalDelivery},
      {7, P::TerminalDelivery},
      {11, P::StopCleanupTreeAndLeaderPending},
      {9, P::StopCleanupTreePending},
      {10, P::StopCleanupLeaderPending},
      {8, P::TerminalDelivery},
      {11 & ~1 & ~2, P::TerminalDelivery},
  };
  for (auto [status, phase] : cases) {
    // The cast makes the failure message print a number; a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(owner_phase_from_status(status), phase) << int(status);
  }
}

TEST_F(StreamLifecycleTest, CancelBeforeStartBlocksTheIdentifierForever) {
  EXPECT_TRUE(lifecycle.cancel_stream_command("a"));  // nothing runs: true at once
  EXPECT_TRUE(lifecycle.is_cancelled("a"));
  int spawns = 0;
  // Taken before the page changes, so the second admission below is both cancelled and out of
  // date. The cancellation must be the answer given.
  const std::uint64_t old_generation = lifecycle.page_generation();
  EXPECT_EQ(admit("a", old_generation, &spawns).kind, StreamAdmission::Kind::CancelledBeforeStart);
  // Asked before every other check: also when the page has been replaced meanwhile.
  (void)lifecycle.begin_page_generation(StopReason::DocumentInvalidation);
  EXPECT_EQ(admit("a", old_generation, &spawns).kind, StreamAdmission::Kind::CancelledBeforeStart);
  EXPECT_EQ(spawns, 0);
  // Another identifier is unaffected.
  auto other = admit("b", lifecycle.page_generation(), &spawns);
  EXPECT_EQ(other.kind, StreamAdmission::Kind::Started);
  EXPECT_EQ(spawns, 1);
}

TEST_F(StreamLifecycleTest, PageGenerationStopsEveryRegisteredCommand) {
  auto empty = lifecycle.begin_page_generation(StopReason::DocumentInvalidation);
  // Numbering starts at 0 and moves on with each page load, even when there is nothing to stop.
  EXPECT_EQ(empty.generation, 1u);
  EXPECT_TRUE(empty.stopping.empty());

  StreamRegistration a = lifecycle.register_stream("a");
  StreamRegistration b = lifecycle.register_stream("b");
  // Subscribed before the stop request, so that the descriptor is already in place when the cell
  // changes.
  auto subscription = a.stop_cell().subscribe();
  ASSERT_TRUE(subscription.has_value());
  EXPECT_EQ(a.stop_reason(), std::nullopt);

  auto change = lifecycle.begin_page_generation(StopReason::ApplicationExit);
  EXPECT_EQ(change.generation, 2u);
  EXPECT_EQ(lifecycle.page_generation(), 2u);
  ASSERT_EQ(change.stopping.size(), 2u);
  EXPECT_EQ(a.stop_reason(), StopReason::ApplicationExit);
  EXPECT_EQ(b.stop_reason(), StopReason::ApplicationExit);
  // A poll loop on the stop cell wakes up.
  pollfd pfd{subscription->fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 5000), 1);

  // Both commands have been told to stop but neither has released, so the wait can end only by its
  // deadline.
  EXPECT_EQ(wait_streams_stopped(change.stopping, SteadyClock::now() + 20ms), StreamsStopped::DeadlinePassed);
  // Disarming declares the stop confirmed and releasing makes it visible. Released with the fence
  // still armed, the command would count as unconfirmed.
  a.disarm_fence();
  a.release();
  b.disarm_fence();
  b.release();
  EXPECT_EQ(wait_streams_stopped(change.stopping, SteadyClock::now() + kLongWait), StreamsStopped::Confirmed);
}

// Reading the page generation (each command's arguments, the OS info the
// page asks for, on the main thread) does not wait for an admission's spawn,
// which holds the lifecycle lock and may take long on a busy machine.
TEST_F(StreamLifecycleTest, PageGenerationIsReadWhileASpawnHoldsTheLock) {
  (void)lifecycle.begin_page_generation(StopReason::DocumentInvalidation);
  // Two signals fix the order: the first says the spawn callback is running, and so the lock is
  // held; the second lets the callback finish.
  std::promise<void> spawning;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread admission([&] {
    auto admitted = lifecycle.admit_stream_command("a", 1, [&] {
      spawning.set_value();
      // Bounded, so a read that does block on the lock ends in a failed check and not in a hang.
      released.wait_for(kLongWait);
      // A failed spawn leaves no registration behind, so the thread has nothing to settle.
      return StreamSpawnResult::failed("Failed to spawn: test");
    });
    EXPECT_EQ(admitted.kind, StreamAdmission::Kind::Refused);
  });
  spawning.get_future().wait();
  auto read = std::async(std::launch::async, [&] { return lifecycle.page_generation(); });
  // Half the callback's own limit: five seconds against ten. A read stuck behind the spawn is
  // still waiting when this gives up, so the two cases can be told apart.
  const bool answered = read.wait_for(kLongWait / 2) == std::future_status::ready;
  // Done before any check, so that the thread can be joined whatever the result was.
  release.set_value();
  admission.join();
  EXPECT_TRUE(answered) << "the read waited for the spawn";
  EXPECT_EQ(read.get(), 1u);
}

TEST_F(StreamLifecycleTest, CommandFromAReplacedPageIsRefused) {
  // The generation the command was read under. The page load raises the current one from 0 to 1,
  // and the mismatch is what refuses the command.
  const std::uint64_t decoded = lifecycle.page_generation();
  (void)lifecycle.begin_page_generation(StopReason::DocumentInvalidation);
  int spawns = 0;
  auto refused = admit("a", decoded, &spawns);
  EXPECT_EQ(refused.kind, StreamAdmission::Kind::Refused);
  EXPECT_EQ(refused.refusal, kStreamPageReplacedText);
  EXPECT_EQ(spawns, 0);
  EXPECT_FALSE(lifecycle.is_running("a"));
}

TEST_F(StreamLifecycleLongWaits, FirstStopReasonWins) {
  StreamRegistration reg = lifecycle.register_stream("a");
  StreamStopCell stop = reg.stop_cell();
  auto cancelled = std::async(std::launch::async, [&] { return lifecycle.cancel_stream_command("a"); });
  // Makes sure the cancel has set its reason before the page load sets another. Without this wait
  // either could come first.
  ASSERT_TRUE(stop.wait_until([](auto r) { return r.has_value(); }, SteadyClock::now() + kLongWait));
  const std::uint64_t version = stop.version();
  (void)lifecycle.begin_page_generation(StopReason::ApplicationExit);
  EXPECT_GT(stop.version(), version);  // the later request still wakes receivers
  EXPECT_EQ(reg.stop_reason(), StopReason::CancelIpc);
  reg.disarm_fence();
  reg.release();
  // The cancel has been waiting all along and answers true because the owner disarmed before
  // releasing.
  EXPECT_TRUE(cancelled.get());
  EXPECT_FALSE(lifecycle.fence().has_value());
  EXPECT_FALSE(gate.snapshot().stop_unconfirmed);
}

// Two registrations share one identifier and the second takes over the entry. The registration
// number tells them apart, so the late release of the first must not remove the second.
TEST_F(StreamLifecycleTest, ReleaseAfterReRegistrationLeavesTheNewEntry) {
  StreamRegistration first = lifecycle.register_stream("a");
  StreamRegistration second = lifecycle.register_stream("a");
  EXPECT_NE(first.registration_number(), second.registration_number());
  first.disarm_fence();
  first.release();
  EXPECT_TRUE(lifecycle.is_running("a"));
  // A cancel finds the later registration, not the released one.
  StreamStopCell stop = second.stop_cell();
  second.disarm_fence();
  std::thread owner = owner_that_stops(std::move(second), /*confirmed=*/true);
  EXPECT_TRUE(lifecycle.cancel_stream_command("a"));
  owner.join();
  EXPECT_EQ(stop.get(), StopReason::CancelIpc);
  EXPECT_FALSE(lifecycle.is_running("a"));
}

TEST_F(StreamLifecycleTest, UnconfirmedStopsRecordTheFirstFenceAndTellTheGate) {
  const StreamFence first{FenceOrigin::OwnerTimeout, std::nullopt, LeaderHandleState::Unsignaled,
                          CleanupFailure::LeaderWaitTimedOut, std::nullopt};
  StreamRegistration a = lifecycle.register_stream("a");
  StreamRegistration b = lifecycle.register_stream("b");
  // Asks for streams of generations below the given number, so adding one includes the current
  // page. Fetched before the release, which takes the entry away; the cell can still be read
  // afterwards.
  StreamStateCell a_state = lifecycle.streams_before(lifecycle.page_generation() + 1).front();
  a.arm_fence(first);
  a.release();
  EXPECT_EQ(lifecycle.fence(), first);
  EXPECT_TRUE(gate.snapshot().stop_unconfirmed);
  EXPECT_EQ(a_state.get(), StreamStopState::Unconfirmed);
  // No deadline is given, which is fine here because the cell has already settled.
  EXPECT_EQ(wait_streams_stopped({a_state}, std::nullopt), StreamsStopped::Unconfirmed);

  b.arm_fence(StreamFence::with_origin(FenceOrigin::OwnerDeliveryFailed));
  b.release();
  EXPECT_EQ(lifecycle.fence(), first);  // never replaced

  // The fence refuses every later command.
  int spawns = 0;
  auto refused = admit("c", lifecycle.page_generation(), &spawns);
  EXPECT_EQ(refused.refusal, kStreamFenceText);
  EXPECT_EQ(spawns, 0);
}

TEST_F(StreamLifecycleTest, OwnerThatNeverSettlesFencesWithOutcomeMissing) {
  // A placeholder that lets the cell outlive the block below; it is replaced by the command's own
  // cell.
  StreamStateCell state(StreamStopState::Running);
  {
    auto admission = admit("a", lifecycle.page_generation());
    ASSERT_EQ(admission.kind, StreamAdmission::Kind::Started);
    state = lifecycle.streams_before(lifecycle.page_generation() + 1).front();
    // The owning task is dropped here without settling.
  }
  EXPECT_FALSE(lifecycle.is_running("a"));
  EXPECT_EQ(lifecycle.fence(), StreamFence::with_origin(FenceOrigin::OwnerOutcomeMissing));
  EXPECT_TRUE(gate.snapshot().stop_unconfirmed);
  EXPECT_EQ(state.get(), StreamStopState::Unconfirmed);
}

TEST_F(StreamLifecycleTest, CancelAnswersWithTheOwnersVerdict) {
  // A fence stays for the life of the lifecycle, so each round needs a new gate and lifecycle.
  for (bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed);
    DesktopUpdateGate local_gate;
    StreamLifecycle local(local_gate, {kLongWait, kLongWait});
    // The registration is made here, before the thread starts. Made inside the thread, it could
    // come after the cancel, which would then find nothing running and answer true.
    std::thread owner = owner_that_stops(local.register_stream("a"), confirmed);
    EXPECT_EQ(local.cancel_stream_command("a"), confirmed);
    owner.join();
    EXPECT_EQ(local.fence().has_value(), !confirmed);
    EXPECT_EQ(local_gate.snapshot().stop_unconfirmed, !confirmed);
    if (!confirmed) {
      EXPECT_EQ(local.fence()->origin, FenceOrigin::OwnerStopRequested);
      EXPECT_EQ(local.fence()->stop_reason, StopReason::CancelIpc);
    }
    // Cancelling again finds no entry.
    EXPECT_TRUE(local.cancel_stream_command("a"));
  }
}

TEST_F(StreamLifecycleTest, CancelTimeOutFencesWithTheOwnersPhase) {
  StreamRegistration reg = lifecycle.register_stream("a");
  // Starts with tree and leader both pending, then clears the tree bit as if the tree had been
  // confirmed. The fence must report the phase at the moment the cancel gives up: leader pending.
  reg.set_status(stream_status::kStopSequenceStart);
  reg.status().fetch_and(static_cast<std::uint8_t>(~stream_status::kTreePending));
  const auto started = SteadyClock::now();
  EXPECT_FALSE(lifecycle.cancel_stream_command("a"));
  // The fixture's timing is 50ms, so an earlier answer would mean the cancel did not wait its full
  // time.
  EXPECT_GE(SteadyClock::now() - started, 50ms);
  StreamFence expected = StreamFence::with_origin(FenceOrigin::CancelWaitTimeout);
  expected.owner_phase = OwnerPhase::StopCleanupLeaderPending;
  EXPECT_EQ(lifecycle.fence(), expected);
  EXPECT_TRUE(gate.snapshot().stop_unconfirmed);
  EXPECT_EQ(reg.stop_reason(), StopReason::CancelIpc);
  // The owner's own later outcome changes nothing.
  reg.arm_fence(StreamFence::with_origin(FenceOrigin::OwnerStopRequested));
  reg.release();
  EXPECT_EQ(lifecycle.fence(), expected);
}

TEST_F(StreamLifecycleTest, CancelTimeOutKeepsAnEarlierFenceButStillTellsTheGate) {
  const StreamFence earlier = StreamFence::with_origin(FenceOrigin::OwnerProcessError);
  // Recording a fence this way does not touch the gate, as the check two lines down shows. The
  // gate's later change can therefore come only from the timed-out cancel.
  ASSERT_TRUE(lifecycle.record_fence_if_none(earlier));
  EXPECT_FALSE(lifecycle.record_fence_if_none(StreamFence::with_origin(FenceOrigin::OwnerTimeout)));
  EXPECT_FALSE(gate.snapshot().stop_unconfirmed);
  StreamRegistration reg = lifecycle.register_stream("a");
  EXPECT_FALSE(lifecycle.cancel_stream_command("a"));
  EXPECT_EQ(lifecycle.fence(), earlier);
  EXPECT_TRUE(gate.snapshot().stop_unconfirmed);
  // Settles the registration before it goes out of scope at the end of the test.
  reg.disarm_fence();
}

TEST(StreamWait, SettledAndEmptyListsAnswerAtOnce) {
  EXPECT_EQ(wait_streams_stopped({}, SteadyClock::now()), StreamsStopped::Confirmed);
  StreamStateCell confirmed(StreamStopState::Confirmed), unconfirmed(StreamStopState::Unconfirmed);
  // A deadline already passed does not matter when nothing needs waiting.
  EXPECT_EQ(wait_streams_stopped({confirmed}, SteadyClock::now() - 1s), StreamsStopped::Confirmed);
  EXPECT_EQ(wait_streams_stopped({confirmed, unconfirmed}, SteadyClock::now() - 1s), StreamsStopped::Unconfirmed);
  StreamStateCell running(StreamStopState::Running);
  // One stream has already failed, yet the running one is still waited for, so the answer is the
  // passed deadline and not Unconfirmed.
  EXPECT_EQ(wait_streams_stopped({unconfirmed, running}, SteadyClock::now() + 10ms), StreamsStopped::DeadlinePassed);
}

TEST_F(StreamLifecycleTest, AdmissionRefusalsAndSpawnOutcomes) {
  const std::uint64_t g = lifecycle.page_generation();
  int spawns = 0;

  StreamRegistration running = lifecycle.register_stream("dup");
  auto dup = admit("dup", g, &spawns);
  EXPECT_EQ(dup.refusal, kStreamAlreadyRunningText);
  EXPECT_EQ(spawns, 0);
  running.disarm_fence();
  running.release();

  // The callback does run here, so this raises the count to 1 although the command is refused.
  auto failed = admit("f", g, &spawns, StreamSpawnResult::failed("Failed to spawn: No such file or directory"));
  EXPECT_EQ(failed.kind, StreamAdmission::Kind::Refused);
  EXPECT_EQ(failed.refusal, "Failed to spawn: No such file or directory");
  EXPECT_FALSE(failed.registration.has_value());
  EXPECT_FALSE(lifecycle.is_running("f"));

  auto started = admit("s", g, &spawns);
  ASSERT_EQ(started.kind, StreamAdmission::Kind::Started);
  ASSERT_TRUE(started.registration.has_value());
  EXPECT_EQ(started.registration->status().load(), stream_status::kRegistered);
  EXPECT_EQ(started.registration->command_id(), "s");
  EXPECT_TRUE(lifecycle.is_running("s"));
  started.registration->disarm_fence();
  // Destroying a disarmed registration counts as a confirmed end and frees the identifier without
  // an explicit release.
  started.registration.reset();
  EXPECT_FALSE(lifecycle.is_running("s"));
  // Once ended, the identifier can be used again.
  auto again = admit("s", g, &spawns);
  EXPECT_EQ(again.kind, StreamAdmission::Kind::Started);
  again.registration->disarm_fence();

  // Not under stop control, but known not to run: registered, no fence yet.
  auto quiet = admit("q", g, &spawns, StreamSpawnResult::outside_stop_control(false));
  EXPECT_EQ(quiet.kind, StreamAdmission::Kind::OutsideStopControl);
  EXPECT_TRUE(lifecycle.is_running("q"));
  EXPECT_FALSE(lifecycle.fence().has_value());
  EXPECT_FALSE(gate.snapshot().stop_unconfirmed);
  quiet.registration->disarm_fence();
  // One call each for "f", the first "s", the second "s" and "q". The duplicate was refused before
  // its callback ran.
  EXPECT_EQ(spawns, 4);
}

TEST_F(StreamLifecycleTest, UnexpectedResumeFencesAtOnce) {
  // The true argument makes admission record the fence itself, before the owner has settled
  // anything. The registration is still handed back, because the process has to be followed to its
  // end.
  auto admission = admit("u", lifecycle.page_generation(), nullptr, StreamSpawnResult::outside_stop_control(true));
  ASSERT_EQ(admission.kind, StreamAdmission::Kind::OutsideStopControl);
  ASSERT_TRUE(admission.registration.has_value());
  EXPECT_EQ(lifecycle.fence(), StreamFence::with_origin(FenceOrigin::OwnerProcessError));
  EXPECT_TRUE(gate.snapshot().stop_unconfirmed);
  // Even a confirmed stop of that process leaves the fence standing.
  admission.registration->disarm_fence();
  admission.registration.reset();
  EXPECT_EQ(admit("v", lifecycle.page_generation()).refusal, kStreamFenceText);
}

// A command of the new page waits for the old page's commands to stop, then
// starts, or is refused by how they ended.
TEST_F(StreamLifecycleLongWaits, AdmissionWaitsForEarlierPages) {
  struct Case {
    const char* name;
    bool confirmed;
    StreamAdmission::Kind kind;
    std::string_view refusal;
  } cases[] = {
      {"old command confirms its stop", true, StreamAdmission::Kind::Started, ""},
      {"old command ends unconfirmed", false, StreamAdmission::Kind::Refused, kStreamFenceText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopUpdateGate local_gate;
    StreamLifecycle local(local_gate, {kLongWait, kLongWait});
    StreamRegistration old = local.register_stream("old");
    // Kept because the registration moves into the owner's thread below, and the stop reason is
    // checked after that.
    StreamStopCell old_stop = old.stop_cell();
    auto change = local.begin_page_generation(StopReason::DocumentInvalidation);
    int spawns = 0;
    // Runs on its own thread since admission blocks until the old command ends. The count it
    // changes is read only after get(), which orders the two accesses.
    auto admitted = std::async(std::launch::async, [&] {
      return local.admit_stream_command("new", change.generation, [&] {
        ++spawns;
        return StreamSpawnResult::started();
      });
    });
    std::thread owner = owner_that_stops(std::move(old), c.confirmed);
    auto result = admitted.get();
    owner.join();
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.refusal, c.refusal);
    EXPECT_EQ(spawns, c.kind == StreamAdmission::Kind::Started ? 1 : 0);
    EXPECT_EQ(old_stop.get(), StopReason::DocumentInvalidation);
    if (result.registration) result.registration->disarm_fence();
  }
}

// The old command is told to stop but does not release within the 50ms limit, so the new one is
// refused with a text of its own, not the fence text.
TEST_F(StreamLifecycleTest, AdmissionGivesUpOnEarlierPagesAtItsDeadline) {
  StreamRegistration old = lifecycle.register_stream("old");
  auto change = lifecycle.begin_page_generation(StopReason::DocumentInvalidation);
  int spawns = 0;
  auto refused = admit("new", change.generation, &spawns);
  EXPECT_EQ(refused.refusal, kStreamEarlierPageStoppingText);
  EXPECT_EQ(spawns, 0);
  old.disarm_fence();
}

TEST_F(StreamLifecycleLongWaits, PageLoadDuringTheEarlierPageWaitRefusesTheCommand) {
  StreamRegistration old = lifecycle.register_stream("old");
  auto change = lifecycle.begin_page_generation(StopReason::DocumentInvalidation);
  // The second page load may come before or during this admission's wait. Both orders give the
  // same refusal, since the generation is out of date either way, so the test needs no extra
  // signal.
  auto admitted = std::async(std::launch::async, [&] { return admit("new", change.generation); });
  (void)lifecycle.begin_page_generation(StopReason::DocumentInvalidation);
  // Ends the old command as confirmed, which leaves the replaced page as the only ground for
  // refusing the new one.
  old.disarm_fence();
  old.release();
  EXPECT_EQ(admitted.get().refusal, kStreamPageReplacedText);
}

}  // namespace
}  // namespace vaxo
