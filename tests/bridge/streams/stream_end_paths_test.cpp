// The end paths of a streamed command with a scripted job: every row of stop
// outcomes (tree confirmed or not, leader exited, timed out or failed) and the
// fence and cleanup record each leaves.

#include "bridge/streams/stream_event.hpp"
#include "bridge/streams/stream_job.hpp"
#include "bridge/streams/stream_output.hpp"
#include "framework/ipc/outbox.hpp"
#include "fake_job.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/stream_command_fixture.hpp"

namespace vaxo {
namespace {

using namespace test;

// Drives commands over scripted fake jobs and checks what each way of ending leaves: the last
// event, the terminated job and the fence. Mostly, a table row's script goes through start_fake
// into a launcher, the fake answers the waits for the process tree and for its leader, and the
// result is read from channel, lifecycle and gate. A fence would refuse the commands after it, so
// rows reset the state first. The last tests call drive_stream and the stop function directly.
// These limits keep an unconfirmed stop well under a second, yet leave time for a tree that needs
// three 10ms rounds.
constexpr JobStopLimits kFakeLimits{std::chrono::milliseconds(150), std::chrono::milliseconds(250),
                                    std::chrono::milliseconds(10)};

// Adds the short limits and a scripted launcher to the common fixture. Tests look at the fake job
// through the launcher after the command has ended, so the launcher is kept here and not in
// start_fake.
class StreamEndPaths : public StreamCommandTest {
 protected:
  StreamEndPaths() { env.stop_limits = kFakeLimits; }

  // Starts a command on a fake job scripted by `script`.
  CommandCall start_fake(FakeJobScript script, Json message, std::optional<std::size_t> fail_after = std::nullopt) {
    // Replaces, and so destroys, the launcher of the previous row. The earlier command must
    // therefore have been waited for.
    launcher = std::make_unique<FakeLauncher>(script);
    env.launcher = launcher.get();
    // fail_after is the number of events the channel accepts before it fails, so 0 already fails
    // the first one.
    return start(std::move(message), fail_after);
  }

  // Waits until the command is streaming (registered, pump running).
  void wait_streaming(const std::string& id) {
    // Both conditions are needed: a cancel that comes before the job exists would take the path of
    // a command cancelled before its start. A failed ASSERT leaves only this helper, and the
    // calling test goes on.
    ASSERT_TRUE(eventually([&] { return lifecycle->is_running(id) && launcher->last(); }));
  }

  // env holds only a plain pointer to it, so it has to outlive the command that is using it.
  std::unique_ptr<FakeLauncher> launcher;
};

// Builds the expected fence. What is not passed stays empty, so comparing with it also proves that
// no other detail was recorded. The owner's phase is not a parameter; the one test that expects it
// sets it by hand.
StreamFence fence_of(FenceOrigin origin, std::optional<CleanupFailure> cleanup = std::nullopt,
                     std::optional<StopReason> reason = std::nullopt,
                     std::optional<LeaderHandleState> leader = std::nullopt) {
  StreamFence f = StreamFence::with_origin(origin);
  f.cleanup_failure = cleanup;
  f.stop_reason = reason;
  f.leader_handle_state = leader;
  return f;
}

// A stop has two halves, emptying the tree and waiting for the leader, and they decide different
// things. The leader alone decides the last event, while a failure of either half leaves a fence.
// With an unconfirmed tree and an exited leader, the page therefore gets exit 1 although the
// cancel reports false.
TEST_F(StreamEndPaths, StopRequestRows) {
  const Json unconfirmed = error_event("Desktop could not confirm the command stopped");
  struct Case {
    const char* name;
    // A tree_rounds_left of -1 means that the tree does not empty. 1000 status failures outlast a
    // row's tries, so the leader's exit is not learned.
    FakeJobScript script;
    Json last;
    std::optional<CleanupFailure> cleanup;  // none: confirmed, no fence
  } cases[] = {
      {"confirmed", {}, exit_event(1), std::nullopt},
      // The leader exited: its exit is sent even though the tree was not confirmed.
      {"tree unconfirmed", {.tree_rounds_left = -1}, exit_event(1), CleanupFailure::TreeUnconfirmed},
      {"process table unreadable", {.tree_fails = true}, exit_event(1), CleanupFailure::TreeUnconfirmed},
      {"leader wait timed out", {.leader_hangs = true}, unconfirmed, CleanupFailure::LeaderWaitTimedOut},
      {"leader wait failed", {.status_failures = 1000}, unconfirmed, CleanupFailure::LeaderWaitFailed},
      {"both timed out", {.tree_rounds_left = -1, .leader_hangs = true}, unconfirmed,
       CleanupFailure::TreeAndLeaderWaitTimedOut},
      {"both failed", {.tree_rounds_left = -1, .status_failures = 1000}, unconfirmed,
       CleanupFailure::TreeAndLeaderWaitFailed},
      {"tree empties after a few rounds", {.tree_rounds_left = 3}, exit_event(1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    CommandCall call = start_fake(c.script, command("s", "ignored"));
    wait_streaming("s");
    // The cancel waits for the whole stop and returns true only if both halves were confirmed.
    EXPECT_EQ(cancel_stream_command(*lifecycle, "s"), !c.cleanup.has_value());
    EXPECT_TRUE(call.wait().ok);
    // Exactly one event: a stop must not send both an error and an exit.
    EXPECT_EQ(call.channel->events(), std::vector<Json>{c.last});
    EXPECT_TRUE(launcher->last()->terminated);
    // The job is released even when its stop could not be confirmed.
    EXPECT_TRUE(launcher->last()->destroyed);
    if (c.cleanup) {
      // The reason shows that a cancel asked for the stop. No state of the leader's handle is
      // expected, even where its wait timed out; that detail appears in the time-out rows.
      EXPECT_EQ(lifecycle->fence(), fence_of(FenceOrigin::OwnerStopRequested, c.cleanup, StopReason::CancelIpc));
      EXPECT_TRUE(gate->snapshot().stop_unconfirmed);
    } else {
      EXPECT_FALSE(lifecycle->fence());
      EXPECT_FALSE(gate->snapshot().stop_unconfirmed);
    }
  }
}

// The sender is blocked on the page while the cancel arrives. The stop has to break that wait, or
// the cancel would run into its own limit and leave a fence.
TEST_F(StreamEndPaths, ACancelEndsAWaitForRoomOfAPageThatStoppedReading) {
  StreamLifecycleTimings timings;
  timings.cancel_wait = 5s;
  reset_state(timings);
  // A real outbox whose page takes no script any more: a sender soon waits for
  // room, far longer than the cancel is prepared to wait.
  ChannelLimits limits;
  // Small enough for the command to fill it quickly. The send deadline of 60s is far beyond the
  // cancel's 5s, so a stop that waited for room could not pass by luck.
  limits.max_pending_bytes = 16 * 1024;
  limits.send_deadline = 60s;
  auto outbox = std::make_shared<Outbox>(limits, [] {}, "token");
  // A real process this time, since yes prints without end. The channel is left null here and set
  // to the outbox's own before the start.
  StreamCommandArgs args = args_for(command("flood", "yes"), nullptr);
  args.on_event = outbox->channel(outbox->current().number, 1);
  // A promise cannot be copied, so the callback holds it through a shared pointer, which also
  // keeps it alive until the answer comes.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto answer = promise->get_future();
  execute_authorized_stream_command_detached(std::move(args), env, [promise](bool ok, Json value) {
    promise->set_value(Answer{ok, std::move(value)});
  });
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Half the limit, 8 KiB, counts as full: a sender whose next event does not fit waits while the
  // queue is still short of 16 KiB.
  while (outbox->queued_bytes() < limits.max_pending_bytes / 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  // The loop also ends at its deadline, so this tells a filled queue from a command that printed
  // too little.
  ASSERT_GE(outbox->queued_bytes(), limits.max_pending_bytes / 2) << "the command never filled the channel";

  EXPECT_TRUE(lifecycle->cancel_stream_command("flood")) << "the stop waited for the page";
  EXPECT_FALSE(lifecycle->fence());
  // Only after the cancel was checked. The last event needs room as well and could wait up to 60s
  // for it.
  outbox->close();  // the window goes, so the last event fails at once
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  // The call succeeds even though its last event could not be delivered.
  EXPECT_TRUE(answer.get().ok);
}

// Two requests reach the same stop: the page change first, the cancel second. The fence must name
// the first, so swapping the two calls would change the expected reason.
TEST_F(StreamEndPaths, StopReasonIsTheFirstRequested) {
  CommandCall call = start_fake({.tree_rounds_left = -1}, command("s", "ignored"));
  wait_streaming("s");
  // Returns without waiting and hands back the streams it asked to stop, so the cancel below
  // arrives while that stop is still under way.
  const auto change = lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  EXPECT_FALSE(cancel_stream_command(*lifecycle, "s"));
  // Unconfirmed means that the stop ended without proof, not that this wait ran out: 5s is far
  // longer than the stop limits.
  EXPECT_EQ(wait_streams_stopped(change.stopping, SteadyClock::now() + 5s), StreamsStopped::Unconfirmed);
  EXPECT_TRUE(call.wait().ok);
  EXPECT_EQ(lifecycle->fence(), fence_of(FenceOrigin::OwnerStopRequested, CleanupFailure::TreeUnconfirmed,
                                         StopReason::DocumentInvalidation));
}

// The event is the same in every row, because the page is told of the time-out however the stop
// went. Only the fence differs.
TEST_F(StreamEndPaths, TimeOutRows) {
  struct Case {
    const char* name;
    // When the leader's wait times out although the tree is confirmed, the leader is looked at
    // once more, and probe scripts what is found. Exited becomes Signaled in the fence, and a row
    // without a probe finds the leader still running.
    FakeJobScript script;
    std::optional<StreamFence> fence;
  } cases[] = {
      {"confirmed", {}, std::nullopt},
      {"leader still running", {.leader_hangs = true},
       fence_of(FenceOrigin::OwnerTimeout, CleanupFailure::LeaderWaitTimedOut, {}, LeaderHandleState::Unsignaled)},
      {"leader exited after its wait", {.leader_hangs = true, .probe = LeaderProbe::Exited},
       fence_of(FenceOrigin::OwnerTimeout, CleanupFailure::LeaderWaitTimedOut, {}, LeaderHandleState::Signaled)},
      {"leader handle gone", {.leader_hangs = true, .probe = LeaderProbe::Unavailable},
       fence_of(FenceOrigin::OwnerTimeout, CleanupFailure::LeaderWaitTimedOut, {},
                LeaderHandleState::HandleUnavailable)},
      {"probe failed", {.leader_hangs = true, .probe = LeaderProbe::Failed},
       fence_of(FenceOrigin::OwnerTimeout, CleanupFailure::LeaderWaitTimedOut, {}, LeaderHandleState::ProbeFailed)},
      // The leader is probed only when the tree was confirmed.
      {"tree unconfirmed", {.tree_rounds_left = -1}, fence_of(FenceOrigin::OwnerTimeout, CleanupFailure::TreeUnconfirmed)},
      {"both timed out", {.tree_rounds_left = -1, .leader_hangs = true},
       fence_of(FenceOrigin::OwnerTimeout, CleanupFailure::TreeAndLeaderWaitTimedOut)},
      {"leader wait failed", {.status_failures = 1000},
       fence_of(FenceOrigin::OwnerTimeout, CleanupFailure::LeaderWaitFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    Json msg = command("t", "ignored");
    // In milliseconds; the same number comes back in the error text.
    msg["timeout"] = 50;
    CommandCall call = start_fake(c.script, msg);
    EXPECT_TRUE(call.wait().ok);
    EXPECT_EQ(call.channel->events(), std::vector<Json>{error_event("Command timed out after 50ms")});
    // Compares the optionals as a whole, so the confirmed row also proves that no fence was left.
    EXPECT_EQ(lifecycle->fence(), c.fence);
    EXPECT_EQ(gate->snapshot().stop_unconfirmed, c.fence.has_value());
  }
}

// Here the command ends by itself or by an error, not by a request. An error runs the stop
// sequence and may leave a fence; a plain exit does neither.
TEST_F(StreamEndPaths, ProcessErrorAndExitRows) {
  // What a failed wait for the exit looks like to the page; error 10 is ECHILD on Linux.
  const Json process_error = error_event("Process error: No child processes (os error 10)");
  struct Case {
    const char* name;
    // With one status failure, the wait for the exit uses it up and the stop's own wait then
    // succeeds. With 1000, the stop fails as well and a fence is left.
    FakeJobScript script;
    Json last;
    // Only the origin is expected; how the cleanup failed is not kept for a process error.
    std::optional<StreamFence> fence;
    // False for a command that exited by itself. Its row with exit 5 even has a tree that would
    // not empty, yet no fence is left, since no stop was run.
    bool terminated;
  } cases[] = {
      // Waiting for the exit fails once; the stop then confirms both halves.
      {"wait failed, stop confirmed", {.status_failures = 1, .output_closed = true}, process_error, std::nullopt, true},
      {"wait failed, tree unconfirmed", {.tree_rounds_left = -1, .status_failures = 1, .output_closed = true},
       process_error, fence_of(FenceOrigin::OwnerProcessError), true},
      {"wait keeps failing", {.status_failures = 1000, .output_closed = true}, process_error,
       fence_of(FenceOrigin::OwnerProcessError), true},
      // Exited by itself: nothing in the job is terminated, and an exit counts as confirmed.
      {"exited", {.tree_rounds_left = -1, .output_closed = true, .exited_with = 5}, exit_event(5), std::nullopt,
       false},
      {"output then exit", {.initial_stdout = "hi", .output_closed = true, .exited_with = -2},
       exit_event(-2), std::nullopt, false},
      // The leader ended of the loss of its job (killed by whoever took it over):
      // the loss is the outcome, not that exit.
      {"lost, the leader killed by the loss",
       {.output_closed = true, .exited_with = 137, .lost = "the job host has ended"},
       error_event("Process error: the job host has ended"), std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    CommandCall call = start_fake(c.script, command("p", "ignored"));
    EXPECT_TRUE(call.wait().ok);
    const auto events = call.channel->events();
    ASSERT_FALSE(events.empty());
    // Only the last event is compared, because one row prints output first; that output is checked
    // on the next line.
    EXPECT_EQ(events.back(), c.last);
    EXPECT_EQ(call.channel->text("stdout"), c.script.initial_stdout);
    EXPECT_EQ(lifecycle->fence(), c.fence);
    EXPECT_EQ(launcher->last()->terminated, c.terminated);
    EXPECT_TRUE(launcher->last()->destroyed);
  }
}

// The page can no longer be reached, so the command has nobody left to run for and is stopped.
TEST_F(StreamEndPaths, DeliveryFailedRows) {
  struct Case {
    const char* name;
    // The scripted output is needed because the failure shows only when an event is sent.
    FakeJobScript script;
    std::optional<StreamFence> fence;
  } cases[] = {
      {"confirmed", {.initial_stdout = "x"}, std::nullopt},
      // Only the origin is kept, not the cleanup failure.
      {"unconfirmed", {.tree_rounds_left = -1, .initial_stdout = "x"},
       fence_of(FenceOrigin::OwnerDeliveryFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    // The channel refuses its very first event, which is the output "x".
    CommandCall call = start_fake(c.script, command("d", "ignored"), /*fail_after=*/0);
    EXPECT_TRUE(call.wait().ok);
    EXPECT_TRUE(call.channel->messages().empty());
    // A refused event counts as an attempt but not as a message, so 1 proves that no exit or error
    // was tried afterwards.
    EXPECT_EQ(call.channel->attempts(), 1u);  // the failed output event; nothing after it
    EXPECT_EQ(lifecycle->fence(), c.fence);
    EXPECT_TRUE(launcher->last()->terminated);
  }
}

// The launcher reports only after spawning that the job lies outside stop control. The command
// must then be stopped and refused in its answer, without any event.
TEST_F(StreamEndPaths, OutsideStopControlIsStoppedAndRefused) {
  struct Case {
    const char* name;
    FakeJobScript script;
    // If the stop cannot be confirmed, the fence's text takes the place of the text about stop
    // control.
    std::string refusal;
    std::optional<StreamFence> fence;
  } cases[] = {
      {"stopped", {.kind = SpawnedJob::Kind::OutsideStopControl}, std::string(kOutsideStopControlText),
       std::nullopt},
      {"not confirmed", {.tree_rounds_left = -1, .kind = SpawnedJob::Kind::OutsideStopControl},
       std::string(kStreamFenceText), fence_of(FenceOrigin::OwnerProcessError)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    CommandCall call = start_fake(c.script, command("o", "ignored"));
    const Answer a = call.wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(c.refusal));
    EXPECT_TRUE(call.channel->messages().empty());
    EXPECT_EQ(lifecycle->fence(), c.fence);
    // A job exists here, unlike in refusals before the start, so the refusal has to clean it up.
    EXPECT_TRUE(launcher->last()->terminated);
    EXPECT_FALSE(lifecycle->is_running("o"));
  }
}

// The cancel gives up while the command's owner is still stopping the job. It records a fence of
// its own that tells how far the owner had come.
TEST_F(StreamEndPaths, CancelWaitTimeoutRecordsTheOwnersPhase) {
  // The cancel waits 100ms while the stop may take 1500ms, so the cancel is certain to give up
  // first.
  reset_state(StreamLifecycleTimings{std::chrono::milliseconds(100), std::chrono::milliseconds(10000)});
  // The leader exits at the first kill; the tree never empties, for longer than the cancel waits.
  env.stop_limits = JobStopLimits{std::chrono::milliseconds(1500), std::chrono::milliseconds(1500),
                                  std::chrono::milliseconds(10)};
  CommandCall call = start_fake({.tree_rounds_left = -1}, command("slow", "ignored"));
  wait_streaming("slow");
  EXPECT_FALSE(cancel_stream_command(*lifecycle, "slow"));
  StreamFence expected = StreamFence::with_origin(FenceOrigin::CancelWaitTimeout);
  // Only the tree is still pending, as the leader's half ended early.
  expected.owner_phase = OwnerPhase::StopCleanupTreePending;
  EXPECT_EQ(lifecycle->fence(), expected);
  EXPECT_TRUE(gate->snapshot().stop_unconfirmed);
  EXPECT_TRUE(call.wait().ok);
  // The owner carries on after the cancel gave up and still reports the leader's exit.
  EXPECT_EQ(call.channel->events(), std::vector<Json>{exit_event(1)});
  // The owner's stop ends unconfirmed too, but its result must not replace the fence already
  // recorded.
  EXPECT_EQ(lifecycle->fence(), expected);  // the first fence stays
}

// drive_stream on its own, with a registration whose stop is requested before
// or during streaming.
class DriveStream : public ::testing::Test {
 protected:
  // Declared before the lifecycle, which is built from it; members are initialised in the order of
  // their declaration.
  DesktopUpdateGate gate;
  StreamLifecycle lifecycle{gate};
  FakeLauncher launcher;
  RecordingChannel channel;
};

// At the first turn both a stop request and a finished job are waiting. The stop must win, or a
// command that was asked to stop would skip the cleanup of its tree.
TEST_F(DriveStream, StopAndExitInTheSameTurnTakeTheStopPath) {
  FakeLauncher exited({.output_closed = true, .exited_with = 5});
  SpawnedJob spawned = std::move(exited.spawn(ProcessSpec{}).value());
  // Registered before the page changes, so that the stop request reaches it.
  StreamRegistration registration = lifecycle.register_stream("same-turn");
  const auto change = lifecycle.begin_page_generation(StopReason::ApplicationExit);
  // Runs on this thread and returns when the command is over, so the checks below need no waiting.
  drive_stream(std::move(spawned.job), std::move(spawned.pipes), std::move(registration), channel, std::nullopt,
               30000, kFakeLimits);
  // The stop sequence ran; the leader had exited on its own, so its own code is reported.
  EXPECT_TRUE(exited.last()->terminated);
  // 5 is the scripted exit; a leader ended by the stop would show 1, as in the rows above.
  EXPECT_EQ(channel.events(), std::vector<Json>{exit_event(5)});
  EXPECT_EQ(wait_streams_stopped(change.stopping, SteadyClock::now() + 1s), StreamsStopped::Confirmed);
}

// Output that comes in after a stop request must be dropped, even though the pipe is still
// readable.
TEST_F(DriveStream, NoOutputEventAfterTheStop) {
  SpawnedJob spawned = std::move(launcher.spawn(ProcessSpec{}).value());
  auto fake = launcher.last();
  StreamRegistration registration = lifecycle.register_stream("quiet");
  // Taken before the registration is moved into the thread, since it cannot be asked for
  // afterwards.
  const StreamStatusRef status = registration.status_ref();
  // drive_stream blocks until the end, so it gets a thread while the test feeds output and
  // requests the stop.
  std::thread driver([&, job = std::move(spawned.job), pipes = std::move(spawned.pipes),
                      reg = std::move(registration)]() mutable {
    drive_stream(std::move(job), std::move(pipes), std::move(reg), channel, std::nullopt, 30000, kFakeLimits);
  });
  fake->write_stdout("before");
  // Proves that the stream is being read, so the stop arrives during streaming and not before it.
  ASSERT_TRUE(channel.wait_for_stdout("before"));
  EXPECT_EQ(status->load(), stream_status::kStreaming);
  // The stop is requested, then more output arrives: the stop is looked at first.
  lifecycle.begin_page_generation(StopReason::DocumentInvalidation);
  fake->write_stdout("after");
  // Joined before the events are compared, so that the list is complete.
  driver.join();
  // The whole list is compared, so a late "after" would show up as a third event.
  EXPECT_EQ(channel.events(), (std::vector<Json>{Json{{"type", "stdout"}, {"data", "before"}}, exit_event(1)}));
  EXPECT_EQ(status->load(), stream_status::kTerminalDelivery);
}

// The status byte is what a cancel that gives up can read to tell which half is still running, so
// each half has to clear its own bit as soon as it is over.
TEST(StreamJob, PhasePublicationClearsEachHalfsBit) {
  // The leader half ends at once; the tree half never confirms, so while it
  // runs the status byte shows only the tree as pending.
  FakeLauncher launcher({.tree_rounds_left = -1});
  SpawnedJob spawned = std::move(launcher.spawn(ProcessSpec{}).value());
  StreamStatus status{stream_status::kStreaming};
  std::atomic<bool> seen_tree_pending{false};
  // Watches from a second thread, because the state in between exists only while the stop is
  // running. It also ends once both bits are clear, so a missed state fails the test instead of
  // waiting on.
  std::thread watcher([&] {
    eventually([&] {
      const auto s = status.load();
      if (s == (stream_status::kStopSequence | stream_status::kTreePending)) seen_tree_pending = true;
      return seen_tree_pending.load() || s == stream_status::kStopSequence;
    });
  });
  // The tree's half lasts its full 300ms, which gives the watcher time to see it pending alone.
  const StreamStopReport report = stop_job_and_wait_leader_with_phase(
      *spawned.job, &status,
      JobStopLimits{std::chrono::milliseconds(300), std::chrono::milliseconds(300), std::chrono::milliseconds(10)});
  watcher.join();
  EXPECT_TRUE(seen_tree_pending);
  EXPECT_EQ(status.load(), stream_status::kStopSequence);  // both halves over: bits 1 and 2 clear
  EXPECT_TRUE(report.leader_exited);
  EXPECT_EQ(report.exit_code, 1);
  // No stop reason is set: this function is not told who asked. The fences in the cancel rows do
  // carry one.
  EXPECT_EQ(report.fence, fence_of(FenceOrigin::OwnerStopRequested, CleanupFailure::TreeUnconfirmed));
}

}  // namespace
}  // namespace vaxo
