// The keep-awake worker: which messages and which passing of time acquire and
// release the sleep inhibitor, what it logs, and how its thread body waits.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "keep_awake_fakes.hpp"
#include "shell/lifecycle/keep_awake.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using keep_awake_fakes::FakeClock;
using keep_awake_fakes::FakeInhibitor;
using keep_awake_fakes::LogCapture;

// Each expected line is the level, a space and the message, compared whole, so the exact wording
// of the worker's log is fixed here.
const std::string kAcquired = "INFO Desktop keep-awake acquired for Agent activity";
const std::string kEnded = "INFO Desktop keep-awake released after Agent activity ended";
const std::string kTurnedOff = "INFO Desktop keep-awake released because it was turned off";
const std::string kAtExit = "INFO Desktop keep-awake released at exit";
// Builds the warning for one failed acquisition. Attempts count from 1 within a run of refusals,
// and the delay is the wait before the next try: `refused(2, 10)` ends in "attempt 2, retrying in
// 10s".
std::string refused(int attempt, int delay) {
  return "WARN Desktop keep-awake unavailable (execution_state_rejected); attempt " + std::to_string(attempt) +
         ", retrying in " + std::to_string(delay) + "s";
}

// Three sorts of action share this list: messages passed to `handle()`, the elapsed wait passed to
// `wait_elapsed()`, and changes to the fakes that the worker is not told about. The last sort
// skips the wake-up check after the step.
enum class Do {
  Started,
  Ended,
  Ping,
  Enable,
  Disable,
  Shutdown,
  Wake,      // the worker's wait runs out; it must have asked to wake at exactly `at`
  Refuse,    // the system refuses from now on (no message)
  Accept,    // the system accepts from now on (no message)
  SlowAcquire,  // each acquisition takes 10 s
};

// Steps count seconds from zero upwards, so a negative value cannot be mistaken for a real wake-up
// time.
constexpr double kNoWake = -1;

// One row of a scenario. Times are absolute, not distances from the row before, and the trace is
// compared exactly: an empty one asserts that the step made no inhibitor call and logged nothing.
struct Step {
  double at;                       // seconds since the start
  Do action;
  std::vector<std::string> trace;  // inhibitor calls and log lines, in order
  // Left out, this asserts that no wake-up is asked for; it does not mean "unchecked", except
  // after a shutdown or a step that changes just the fakes.
  double wake = kNoWake;           // the wake-up time the worker asks for afterwards
};

struct WorkerScenario {
  const char* name;
  std::vector<Step> steps;
};

// Converting fractional seconds to integer nanoseconds may truncate, so it needs the explicit
// cast. The whole seconds in the tables convert exactly.
MonotonicInstant at_seconds(double s) {
  return FakeClock::origin() + std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s));
}

// Turns an optional instant into text, so that a failed comparison prints "none" or "300.000000"
// rather than raw clock values.
std::string show_wake(const std::optional<MonotonicInstant>& wake) {
  if (!wake) return "none";
  return std::to_string(std::chrono::duration<double>(*wake - FakeClock::origin()).count());
}

// Calls the worker directly on the test's own thread, without channel or waiting, so each step has
// finished when its call returns. In the first scenario the ping at 0 asks for a wake-up at 300,
// the one at 100 moves it to 400 (100 plus the 300 s of grace), and the elapsed wait at 400
// releases.
TEST(KeepAwakeWorker, Scenarios) {
  const WorkerScenario scenarios[] = {
      {"a ping holds the grace period from the latest activity, then releases",
       {
           {0, Do::Ping, {"acquire", kAcquired}, 300},
           {100, Do::Ping, {}, 400},
           {400, Do::Wake, {"release", kEnded}},
       }},
      {"a running command holds without a wake-up; its end starts the grace period",
       {
           {0, Do::Started, {"acquire", kAcquired}},
           {10, Do::Started, {}},
           {20, Do::Ended, {}},
           {50, Do::Ended, {}, 350},
           {350, Do::Wake, {"release", kEnded}},
       }},
      {"an end without a start keeps the count at zero",
       {
           {0, Do::Ended, {"acquire", kAcquired}, 300},
           {10, Do::Started, {}},
           {20, Do::Ended, {}, 320},
           {320, Do::Wake, {"release", kEnded}},
       }},
      {"turned off: activity is counted but nothing is acquired until turned on",
       {
           {0, Do::Disable, {}},
           {1, Do::Started, {}},
           {2, Do::Enable, {"acquire", kAcquired}},
           {3, Do::Disable, {"release", kTurnedOff}},
           {4, Do::Enable, {"acquire", kAcquired}},
           {5, Do::Ended, {}, 305},
           {305, Do::Wake, {"release", kEnded}},
       }},
      {"setting the value already in effect changes nothing",
       {
           {0, Do::Started, {"acquire", kAcquired}},
           {1, Do::Enable, {}},
           {2, Do::Disable, {"release", kTurnedOff}},
           {3, Do::Disable, {}},
           {4, Do::Ping, {}},
       }},
      {"refusals back off 5, 10, 20, 40, 80, 160, then 300 s; a ping does not hurry the retry",
       {
           {0, Do::Refuse, {}},
           {0, Do::Started, {"acquire", refused(1, 5)}, 5},
           {5, Do::Wake, {"acquire", refused(2, 10)}, 15},
           {6, Do::Ping, {}, 15},
           {15, Do::Wake, {"acquire", refused(3, 20)}, 35},
           {35, Do::Wake, {"acquire", refused(4, 40)}, 75},
           {75, Do::Wake, {"acquire", refused(5, 80)}, 155},
           {155, Do::Wake, {"acquire", refused(6, 160)}, 315},
           {315, Do::Wake, {"acquire", refused(7, 300)}, 615},
           {615, Do::Wake, {"acquire", refused(8, 300)}, 915},
           {700, Do::Accept, {}},
           {915, Do::Wake, {"acquire", kAcquired}},
           {916, Do::Ended, {}, 1216},
           {1216, Do::Wake, {"release", kEnded}},
       }},
      {"the back-off starts again from 5 s once keep-awake is no longer wanted",
       {
           {0, Do::Refuse, {}},
           {0, Do::Ping, {"acquire", refused(1, 5)}, 5},
           {5, Do::Wake, {"acquire", refused(2, 10)}, 15},
           {6, Do::Disable, {}},
           {7, Do::Enable, {"acquire", refused(1, 5)}, 12},
       }},
      {"the end of the grace period comes before a pending retry and resets the back-off",
       {
           {0, Do::Refuse, {}},
           {0, Do::Ping, {"acquire", refused(1, 5)}, 5},
           {5, Do::Wake, {"acquire", refused(2, 10)}, 15},
           {15, Do::Wake, {"acquire", refused(3, 20)}, 35},
           {35, Do::Wake, {"acquire", refused(4, 40)}, 75},
           {75, Do::Wake, {"acquire", refused(5, 80)}, 155},
           {155, Do::Wake, {"acquire", refused(6, 160)}, 300},
           {300, Do::Wake, {}},
           {400, Do::Ping, {"acquire", refused(1, 5)}, 405},
       }},
      {"a slow refusal counts its back-off from the end of the attempt",
       {
           {0, Do::Refuse, {}},
           {0, Do::SlowAcquire, {}},
           {0, Do::Started, {"acquire", refused(1, 5)}, 15},
       }},
      {"shutdown while held releases at exit",
       {
           {0, Do::Started, {"acquire", kAcquired}},
           {1, Do::Shutdown, {"release", kAtExit}},
       }},
      {"shutdown while not held has nothing to release",
       {
           {0, Do::Ping, {"acquire", kAcquired}, 300},
           {300, Do::Wake, {"release", kEnded}},
           {301, Do::Shutdown, {}},
       }},
  };

  for (const WorkerScenario& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    std::vector<std::string> trace;
    std::mutex trace_mutex;
    // The log capture and the inhibitor write into the same vector, which is what lets a step
    // check their order: "acquire" has to come before the line that reports it.
    LogCapture logs(&trace, &trace_mutex);
    FakeClock clock;
    FakeInhibitor inhibitor(&trace, &trace_mutex);
    // A new worker for each scenario, so no count, back-off or setting carries over. It starts out
    // enabled: the first scenario acquires without an `Enable` step.
    KeepAwakeWorker worker(inhibitor, clock, kKeepAwakeGrace);
    bool running = true;

    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
      const Step& step = scenario.steps[i];
      SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.at) + " s");
      // `handle()` returns false once it has taken a shutdown, and a scenario must not go on after
      // that.
      ASSERT_TRUE(running) << "a step after shutdown";
      // The clock moves and the trace is emptied before the action, so the worker sees the step's
      // time and the comparison sees this step's entries alone.
      clock.set(at_seconds(step.at));
      trace.clear();
      // Made for every step but moved into the message by `Shutdown` alone.
      std::promise<void> ack;
      std::future<void> acknowledged = ack.get_future();
      switch (step.action) {
        case Do::Started: running = worker.handle({KeepAwakeRequest::ActivityStarted{}}); break;
        case Do::Ended: running = worker.handle({KeepAwakeRequest::ActivityEnded{}}); break;
        case Do::Ping: running = worker.handle({KeepAwakeRequest::ActivityPing{}}); break;
        case Do::Enable: running = worker.handle({KeepAwakeRequest::SetEnabled{true}}); break;
        case Do::Disable: running = worker.handle({KeepAwakeRequest::SetEnabled{false}}); break;
        case Do::Shutdown:
          running = worker.handle({KeepAwakeRequest::Shutdown{std::move(ack)}});
          EXPECT_FALSE(running);
          // A wait of zero suffices because the worker runs on this thread: the acknowledgement
          // has to be given before `handle()` returns.
          EXPECT_EQ(acknowledged.wait_for(0s), std::future_status::ready) << "shutdown not acknowledged";
          EXPECT_FALSE(inhibitor.held());
          // Shutdown also forgets the activity, even when a command was still counted as running.
          EXPECT_EQ(worker.state().active_count, 0u);
          EXPECT_FALSE(worker.state().last_activity);
          break;
        case Do::Wake:
          // Checked before the wait is declared over, so a row cannot wake the worker at a moment
          // it did not ask for. The row's time must equal the wake-up time expected by the rows
          // before it.
          ASSERT_EQ(show_wake(worker.wake_time()), show_wake(at_seconds(step.at)));
          worker.wait_elapsed();
          break;
        case Do::Refuse: inhibitor.set_refusing(true); break;
        case Do::Accept: inhibitor.set_refusing(false); break;
        // The fake gets the clock so that it can move time during the call. An attempt started at
        // 0 thus ends at 10, and the first back-off of 5 s asks for 15, not 5.
        case Do::SlowAcquire: inhibitor.set_acquire_time(&clock, 10s); break;
      }
      EXPECT_EQ(trace, step.trace);
      // Rows that change just the fakes leave `wake` at its default although a wake-up may be
      // pending, as with `Accept` at 700 while the worker waits for 915.
      const bool told_worker = step.action != Do::Refuse && step.action != Do::Accept && step.action != Do::SlowAcquire;
      if (running && told_worker) {
        EXPECT_EQ(show_wake(worker.wake_time()),
                  step.wake == kNoWake ? "none" : show_wake(at_seconds(step.wake)));
        // The worker's own record has to agree with the inhibitor, above all after a refusal,
        // where an acquisition was tried but nothing is held.
        EXPECT_EQ(worker.state().held, inhibitor.held());
      }
    }
  }
}

// The delay is 5 s doubled per attempt and then capped: attempt 6 gives 5 x 32 = 160, attempt 7
// would give 320 and is cut to 300.
TEST(KeepAwakeWorker, RetryDelayIsCappedForEveryLaterAttempt) {
  EXPECT_EQ(KeepAwakeWorker::retry_delay(1), 5s);
  EXPECT_EQ(KeepAwakeWorker::retry_delay(6), 160s);
  EXPECT_EQ(KeepAwakeWorker::retry_delay(7), 300s);
  EXPECT_EQ(KeepAwakeWorker::retry_delay(17), 300s);
  EXPECT_EQ(KeepAwakeWorker::retry_delay(18), 300s);   // the shift stops at 16
  // The largest attempt number must still give the cap; shifting by the unbounded number would be
  // undefined.
  EXPECT_EQ(KeepAwakeWorker::retry_delay(UINT32_MAX), 300s);
}

// The thread body over the real channel, with time moved by hand.
class WorkerThread : public ::testing::Test {
 protected:
  // The receiver is moved into the thread's lambda, which is mutable so that it can be moved on
  // into the worker. `ended_` is set after the worker returns, which lets tests wait for its end
  // with a deadline; a join has none.
  void start() {
    auto channel = make_keep_awake_channel();
    sender_.emplace(std::move(channel.first));
    thread_ = std::thread([this, receiver = std::move(channel.second)]() mutable {
      keep_awake_worker(std::move(receiver), inhibitor_, clock_, kKeepAwakeGrace);
      ended_.set_value();
    });
  }
  void TearDown() override {
    // Dropping the sender comes first: it closes the channel, which ends a worker that got no
    // shutdown. Waiting before that could last until the deadline.
    sender_.reset();
    if (thread_.joinable()) {
      // A worker that never ends would hang the join: fail instead.
      if (ended_future_.wait_for(keep_awake_fakes::kEventDeadline) != std::future_status::ready) std::abort();
      thread_.join();
    }
  }
  bool send(KeepAwakeRequest r) { return sender_->send(std::move(r)); }

  LogCapture logs_;
  FakeClock clock_;
  FakeInhibitor inhibitor_;
  // Optional so that a test can drop the sender itself; the second reset in `TearDown` then does
  // nothing.
  std::optional<KeepAwakeSender> sender_;
  std::promise<void> ended_;
  // Must stay below `ended_`, as members are initialised in declaration order and this one takes
  // its future from it.
  std::future<void> ended_future_ = ended_.get_future();
  std::thread thread_;
};

TEST_F(WorkerThread, WaitsForTheEndOfTheGracePeriodOnItsClock) {
  start();
  ASSERT_TRUE(send({KeepAwakeRequest::ActivityPing{}}));
  ASSERT_TRUE(inhibitor_.wait_held(true));
  const MonotonicInstant end_of_grace = FakeClock::origin() + kKeepAwakeGrace;
  ASSERT_TRUE(clock_.wait_parked(end_of_grace, 0));

  // Woken early, it checks the time and waits again for the same moment.
  const std::uint64_t parks = clock_.parks();
  // The park count was read before this advance. Both waits are for the same moment, so the count
  // is what tells the new wait from the old one.
  clock_.advance(kKeepAwakeGrace - 1s);
  ASSERT_TRUE(clock_.wait_parked(end_of_grace, parks));
  EXPECT_TRUE(inhibitor_.held());

  // Reaches the end of the grace period exactly; equality is enough to release.
  clock_.advance(1s);
  ASSERT_TRUE(inhibitor_.wait_held(false));

  // The inhibitor is already released here, so the shutdown is acknowledged and adds no "at exit"
  // line to the log checked below.
  std::promise<void> ack;
  auto acknowledged = ack.get_future();
  ASSERT_TRUE(send({KeepAwakeRequest::Shutdown{std::move(ack)}}));
  EXPECT_EQ(acknowledged.wait_for(keep_awake_fakes::kEventDeadline), std::future_status::ready);
  EXPECT_EQ(ended_future_.wait_for(keep_awake_fakes::kEventDeadline), std::future_status::ready);
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{kAcquired, kEnded}));
}

// The activity is never ended, so the release can come just from the closed channel. The acquired
// line shows that the message queued before the close was still handled.
TEST_F(WorkerThread, LastSenderGoneReleasesAfterTheQueuedMessages) {
  start();
  ASSERT_TRUE(send({KeepAwakeRequest::ActivityStarted{}}));
  sender_.reset();
  ASSERT_EQ(ended_future_.wait_for(keep_awake_fakes::kEventDeadline), std::future_status::ready);
  EXPECT_FALSE(inhibitor_.held());
  EXPECT_EQ(inhibitor_.releases(), 1);
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{kAcquired, kAtExit}));
}

TEST(KeepAwakeChannel, SendFailsOnceTheReceiverIsGoneAndAQueuedShutdownIsAbandoned) {
  auto channel = make_keep_awake_channel();
  KeepAwakeSender sender = std::move(channel.first);
  // Both senders share one channel: the message goes in through the copy, and the original notices
  // that the receiver is gone.
  KeepAwakeSender copy = sender;
  std::promise<void> ack;
  auto acknowledged = ack.get_future();
  {
    // The inner scope destroys the receiver with the shutdown still unread in the queue, and the
    // promise inside that message goes with it.
    KeepAwakeReceiver receiver = std::move(channel.second);
    ASSERT_TRUE(copy.send({KeepAwakeRequest::Shutdown{std::move(ack)}}));
  }
  // The exit sequence waiting on it is freed at once rather than at its deadline.
  ASSERT_EQ(acknowledged.wait_for(0s), std::future_status::ready);
  // A promise destroyed without a value makes its future ready with a broken-promise error, so a
  // waiter must expect an exception here, not an acknowledgement.
  EXPECT_THROW(acknowledged.get(), std::future_error);
  EXPECT_FALSE(sender.send({KeepAwakeRequest::ActivityPing{}}));
  // A default-constructed sender has no channel, and sending through it fails in the same quiet
  // way.
  EXPECT_FALSE(KeepAwakeSender().send({KeepAwakeRequest::ActivityPing{}}));
}

}  // namespace
}  // namespace vaxo
