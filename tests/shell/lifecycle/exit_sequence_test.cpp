// The ordered exit over real pieces: the stream lifecycle with owners on their
// own threads, real terminal sessions, a keep-awake channel with a worker that
// answers or one that never reads, and the launch receipt in a real folder.
// Deadlines are shortened; a step that must wait is checked to have waited at
// least its deadline or its event, a step that must not wait is given a long
// deadline and checked to end well before it.

#include "shell/lifecycle/exit_sequence.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/terminals/pty_commands.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "bridge/update_gate.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/terminal_fixture.hpp"
#include "shell/lifecycle/keep_awake.hpp"
#include "shell/lifecycle/lifecycle_diagnostics.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_pty::eventually;
using testing_pty::RecordingChannel;

constexpr std::string_view kStreamsWarning = "Desktop could not confirm streamed commands stopped before exit";
constexpr std::string_view kReceiptWarning = "Native lifecycle receipt could not record a clean exit";

// Deadlines for steps that are expected to wait them out.
constexpr ExitTimings kShort{400ms, 600ms, 300ms};
// Deadlines for steps that must end on their event: long, so that a step that
// waited its deadline out shows up as plainly too slow.
constexpr auto kLong = 8s;
constexpr ExitTimings kLongTimings{kLong, kLong, kLong};
// What "well before the deadline" means here.
constexpr auto kCeiling = kLong / 2;

// Every log line written while it lives.
class RawLogCapture {
 public:
  RawLogCapture() {
    log::install_for_test(log::Filter::parse("info"), [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~RawLogCapture() { log::uninstall_for_test(); }

  // Warnings with exactly this target and text.
  int warnings(std::string_view target, std::string_view text) const {
    const std::string tail = std::string(target) + "] " + std::string(text) + "\n";
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) {
      n += line.find(" WARN ") != std::string::npos && line.size() >= tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    }
    return n;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::chrono::milliseconds timed_exit(const ManagedStates& states, const ExitTimings& timings) {
  const auto start = std::chrono::steady_clock::now();
  run_exit_sequence(states, timings);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

Json read_receipt(const fs::path& dir) {
  std::ifstream in(dir / kReceiptFileName, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  Result<Json> parsed = parse_json(text);
  return parsed.ok() && parsed->is_object() ? *parsed : Json::object();
}

std::shared_ptr<LifecycleDiagnostics> diagnostics_in(const fs::path& dir) {
  auto d = std::make_shared<LifecycleDiagnostics>();
  d->launch_id = "0123456789abcdef0123456789abcdef";
  d->data_dir = dir;
  return d;
}

// ---------------------------------------------------------------------------
// Nothing to stop.

TEST(ExitSequence, NothingManagedReturnsAtOnceWithoutALog) {
  RawLogCapture logs;
  ManagedStates states;
  EXPECT_LT(timed_exit(states, kLongTimings), kCeiling);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ExitSequence, NothingRunningWaitsForNothingAndRecordsACleanExit) {
  TempDir dir;
  RawLogCapture logs;
  DesktopUpdateGate gate;
  ManagedStates states;
  states.manage(std::make_shared<StreamLifecycle>(gate));
  states.manage(std::make_shared<PtyManager>());
  auto diagnostics = diagnostics_in(dir.path());
  *diagnostics->web_process_termination.lock() = WebProcessTermination::Crashed;
  states.manage(diagnostics);

  EXPECT_LT(timed_exit(states, kLongTimings), kCeiling);
  EXPECT_TRUE(logs.lines().empty());
  const Json receipt = read_receipt(dir.path());
  EXPECT_EQ(receipt.value("cleanExit", false), true) << receipt.dump();
  EXPECT_EQ(receipt.value("launchId", ""), diagnostics->launch_id);
  // The termination seen during this launch is kept in the clean receipt.
  EXPECT_EQ(receipt.value("webProcessTermination", ""), "crashed");
  EXPECT_EQ(read_and_retire_previous_receipt(dir.path()),
            (PreviousLaunch{PreviousExit::Clean, WebProcessTermination::Crashed}));
}

// ---------------------------------------------------------------------------
// Streamed commands.

// How a registered command's owner behaves once it sees the stop request.
enum class Owner {
  ConfirmsAfter,    // settles confirmed after `delay`
  UnconfirmedAfter, // settles without confirmation after `delay`
  NeverSettles,     // holds its registration past the exit's deadline
};

struct OwnerSpec {
  Owner behaviour;
  std::chrono::milliseconds delay{0};
};

class OwnerThread {
 public:
  OwnerThread(StreamRegistration reg, OwnerSpec spec) {
    thread_ = std::thread([this, reg = std::move(reg), spec]() mutable {
      auto seen = reg.stop_cell().wait_until([](auto r) { return r.has_value(); }, SteadyClock::now() + 10s);
      seen_reason_ = seen ? *seen : std::nullopt;
      if (spec.behaviour == Owner::NeverSettles) {
        // Held until the test lets go, long after the exit gave up.
        std::unique_lock lock(mutex_);
        let_go_.wait_for(lock, 10s, [&] { return released_; });
        reg.disarm_fence();
        reg.release();
        return;
      }
      // The owner's own clean-up takes this long.
      std::this_thread::sleep_for(spec.delay);
      if (spec.behaviour == Owner::ConfirmsAfter) {
        reg.disarm_fence();
      } else {
        StreamFence fence = StreamFence::with_origin(FenceOrigin::OwnerStopRequested);
        fence.stop_reason = StopReason::ApplicationExit;
        fence.cleanup_failure = CleanupFailure::TreeUnconfirmed;
        reg.arm_fence(fence);
      }
      reg.release();
    });
  }
  ~OwnerThread() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    let_go_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  std::optional<StopReason> seen_reason() {
    if (thread_.joinable()) thread_.join();
    return seen_reason_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable let_go_;
  bool released_ = false;
  std::optional<StopReason> seen_reason_;
  std::thread thread_;
};

TEST(ExitSequence, StreamedCommands) {
  struct Case {
    const char* name;
    std::vector<OwnerSpec> owners;
    ExitTimings timings;
    bool warns;
    std::chrono::milliseconds at_least;  // the event the step must wait for
    bool stream_deadline_passes;         // the step ends at its deadline, not on an event
  } cases[] = {
      {"confirmed after 150 ms", {{Owner::ConfirmsAfter, 150ms}}, kLongTimings, false, 150ms, false},
      {"two confirmed", {{Owner::ConfirmsAfter, 50ms}, {Owner::ConfirmsAfter, 200ms}}, kLongTimings, false, 200ms,
       false},
      {"ended unconfirmed", {{Owner::UnconfirmedAfter, 150ms}}, kLongTimings, true, 150ms, false},
      // The unconfirmed one settles first; the warning waits for the other.
      {"unconfirmed while another runs",
       {{Owner::UnconfirmedAfter, 0ms}, {Owner::ConfirmsAfter, 300ms}},
       kLongTimings,
       true,
       300ms,
       false},
      {"never settles", {{Owner::NeverSettles}}, kShort, true, kShort.streams, true},
      {"one never settles, one confirmed",
       {{Owner::ConfirmsAfter, 50ms}, {Owner::NeverSettles}},
       kShort,
       true,
       kShort.streams,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawLogCapture logs;
    DesktopUpdateGate gate;
    auto lifecycle = std::make_shared<StreamLifecycle>(gate);
    ManagedStates states;
    states.manage(lifecycle);
    const std::uint64_t generation = lifecycle->page_generation();
    std::vector<std::unique_ptr<OwnerThread>> owners;
    for (std::size_t i = 0; i < c.owners.size(); ++i) {
      owners.push_back(
          std::make_unique<OwnerThread>(lifecycle->register_stream("cmd-" + std::to_string(i)), c.owners[i]));
    }

    const auto elapsed = timed_exit(states, c.timings);
    EXPECT_GE(elapsed, c.at_least);
    if (!c.stream_deadline_passes) {
      EXPECT_LT(elapsed, kCeiling);
    }
    EXPECT_EQ(logs.warnings(kLogTarget, kStreamsWarning), c.warns ? 1 : 0);

    // A command still being started by the old page is refused now.
    EXPECT_GT(lifecycle->page_generation(), generation);
    StreamAdmission late = lifecycle->admit_stream_command("late", generation, [] { return StreamSpawnResult::started(); });
    EXPECT_EQ(late.kind, StreamAdmission::Kind::Refused);
    EXPECT_EQ(late.refusal, kStreamPageReplacedText);

    for (auto& owner : owners) {
      if (c.stream_deadline_passes) break;  // the stuck ones are let go below
      EXPECT_EQ(owner->seen_reason(), StopReason::ApplicationExit);
    }
    owners.clear();
  }
}

// ---------------------------------------------------------------------------
// Terminal sessions.

class ExitTerminals : public testing::Test {
 protected:
  void TearDown() override {
    // Entries without a watcher are taken out by hand; whatever else a test
    // left open ends here.
    for (const std::string& id : unwatched_ids) sessions()->lock()->erase(id);
    {
      auto fields = manager->lock();
      stop_all_pty_sessions(*fields, 10s);
    }
    EXPECT_EQ(table_size(), 0u);
  }

  std::shared_ptr<RecordingChannel> open(const std::string& id, const std::string& command) {
    auto channel = std::make_shared<RecordingChannel>();
    Result<Json> r =
        run_approved_pty_create(*manager, {{"type", "pty_create"}, {"sessionId", id}, {"command", command}}, channel);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return channel;
  }

  // A table entry that no exit watcher serves, so nothing ever removes it.
  void insert_unwatched(const std::string& id) {
    Result<PtyPair> pair = open_pty(PtySize{});
    ASSERT_TRUE(pair.ok()) << pair.error();
    Result<PtyWriter> writer = pair->master.take_writer();
    ASSERT_TRUE(writer.ok()) << writer.error();
    Result<std::shared_ptr<PtyKillFlag>> flag = PtyKillFlag::create();
    ASSERT_TRUE(flag.ok()) << flag.error();
    Result<UpdateOperationGuard> slot = begin_update_guarded_operation();
    ASSERT_TRUE(slot.ok()) << slot.error();
    auto writer_ref = std::make_shared<PoisonMutex<PtyWriter>>(std::in_place, std::move(*writer));
    unwatched_flags.push_back(*flag);
    unwatched_ids.push_back(id);
    sessions()->lock()->emplace(std::piecewise_construct, std::forward_as_tuple(id),
                                std::forward_as_tuple(std::move(*slot), std::move(pair->master), writer_ref, *flag));
  }

  PtySessionsRef sessions() { return manager->lock()->sessions; }
  std::size_t table_size() { return sessions()->lock()->size(); }

  std::shared_ptr<PtyManager> manager = std::make_shared<PtyManager>();
  std::vector<PtyKillFlagRef> unwatched_flags;
  std::vector<std::string> unwatched_ids;
};

TEST_F(ExitTerminals, RunningSessionsAreEndedBeforeTheSequenceGoesOn) {
  RawLogCapture logs;
  ManagedStates states;
  states.manage(manager);
  auto first = open("t1", "sleep 30");
  auto second = open("t2", "sleep 30");
  ASSERT_EQ(table_size(), 2u);

  EXPECT_LT(timed_exit(states, kLongTimings), kCeiling);
  EXPECT_EQ(table_size(), 0u);
  for (auto* channel : {first.get(), second.get()}) {
    std::optional<Json> notice = channel->wait_exit();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ((*notice)["exitCode"], 1);  // ended by the session's own kill
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ExitTerminals, AnEntryLeftInTheTableEndsTheStepAtItsDeadlineWithoutALog) {
  RawLogCapture logs;
  TempDir dir;
  ManagedStates states;
  states.manage(manager);
  states.manage(diagnostics_in(dir.path()));
  auto channel = open("served", "sleep 30");
  insert_unwatched("stuck");
  ASSERT_EQ(table_size(), 2u);

  EXPECT_GE(timed_exit(states, kShort), kShort.terminals);
  // Both kill flags were raised; the served session ended, the stuck one stays.
  ASSERT_EQ(unwatched_flags.size(), 1u);
  EXPECT_TRUE(unwatched_flags[0]->raised());
  EXPECT_TRUE(channel->wait_exit().has_value());
  EXPECT_TRUE(eventually([&] { return table_size() == 1u; }));
  EXPECT_TRUE(sessions()->lock()->contains("stuck"));
  EXPECT_TRUE(logs.lines().empty());
  // The sequence went on to the receipt.
  EXPECT_EQ(read_receipt(dir.path()).value("cleanExit", false), true);
}

// Makes a lock poisoned, as a holder that failed inside it would.
template <class M>
void poison(M& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

TEST_F(ExitTerminals, PoisonedLocksSkipTheStepWithoutALog) {
  for (bool table_lock : {false, true}) {
    SCOPED_TRACE(table_lock ? "sessions lock" : "PtyManager lock");
    manager = std::make_shared<PtyManager>();
    insert_unwatched("kept");
    PtySessionsRef table = sessions();
    if (table_lock) {
      poison(*table);
    } else {
      poison(*manager);
    }
    RawLogCapture logs;
    TempDir dir;
    ManagedStates states;
    states.manage(manager);
    states.manage(diagnostics_in(dir.path()));

    EXPECT_LT(timed_exit(states, kLongTimings), kCeiling);
    EXPECT_FALSE(unwatched_flags.back()->raised());
    EXPECT_EQ(table->lock()->size(), 1u);
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(read_receipt(dir.path()).value("cleanExit", false), true);
    table->lock()->clear();
  }
}

// ---------------------------------------------------------------------------
// Keep-awake.

class RecordingInhibitor final : public PowerInhibitor {
 public:
  explicit RecordingInhibitor(std::atomic<bool>& held) : held_(held) {}
  Status acquire() override {
    held_ = true;
    return {};
  }
  void release() override { held_ = false; }

 private:
  std::atomic<bool>& held_;
};

TEST(ExitKeepAwake, AnsweringWorkerReleasesBeforeItAcknowledges) {
  auto [sender, receiver] = make_keep_awake_channel();
  std::atomic<bool> held{false};
  RecordingInhibitor inhibitor(held);
  SteadyMonotonicClock clock;
  std::thread worker([&, receiver = std::move(receiver)]() mutable {
    keep_awake_worker(std::move(receiver), inhibitor, clock);
  });
  auto keep_awake = std::make_shared<KeepAwake>(sender, std::nullopt);
  ASSERT_TRUE(sender.send(KeepAwakeRequest{KeepAwakeRequest::ActivityStarted{}}));
  ASSERT_TRUE(eventually([&] { return held.load(); }));

  ManagedStates states;
  states.manage(keep_awake);
  EXPECT_LT(timed_exit(states, kLongTimings), kCeiling);
  EXPECT_FALSE(held.load());
  worker.join();  // the worker is done after the shutdown
}

TEST(ExitKeepAwake, SilentOrGoneWorkerDoesNotStopTheSequence) {
  for (bool worker_gone : {false, true}) {
    SCOPED_TRACE(worker_gone ? "worker gone" : "worker never reads");
    TempDir dir;
    auto [sender, receiver] = make_keep_awake_channel();
    std::optional<KeepAwakeReceiver> kept(std::move(receiver));
    if (worker_gone) kept.reset();
    ManagedStates states;
    states.manage(std::make_shared<KeepAwake>(sender, std::nullopt));
    states.manage(diagnostics_in(dir.path()));

    if (worker_gone) {
      // The send fails, so nothing is awaited.
      EXPECT_LT(timed_exit(states, kLongTimings), kCeiling);
    } else {
      EXPECT_GE(timed_exit(states, kShort), kShort.keep_awake);
    }
    EXPECT_EQ(read_receipt(dir.path()).value("cleanExit", false), true);
  }
}

// ---------------------------------------------------------------------------
// The receipt.

TEST(ExitReceipt, AFailedWriteIsLoggedAndTheExitIsNotReportedClean) {
  TempDir dir;
  fs::create_directory(dir.path() / kReceiptFileName);  // nothing can be renamed over a folder
  RawLogCapture logs;
  ManagedStates states;
  states.manage(diagnostics_in(dir.path()));

  run_exit_sequence(states, kLongTimings);
  EXPECT_EQ(logs.warnings(kLogTargetLifecycle, kReceiptWarning), 1);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(read_and_retire_previous_receipt(dir.path()).exit, PreviousExit::Clean);
  // No temporary file is left behind.
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), kReceiptFileName);
  }
}

TEST(ExitReceipt, AFailedExitWriteLeavesTheStartUpReceiptUnclean) {
  // Start-up writes its receipt (clean exit false); the exit's rewrite then
  // fails because the folder is gone and a file stands in its place, so the
  // next launch cannot see a clean exit.
  TempDir dir;
  const fs::path data = dir.path() / "data";
  auto diagnostics = create_lifecycle_diagnostics(data);
  ASSERT_EQ(read_receipt(data).value("cleanExit", true), false);
  fs::rename(data, dir.path() / "kept");
  std::ofstream(data) << "not a folder";
  RawLogCapture logs;
  ManagedStates states;
  states.manage(diagnostics);

  run_exit_sequence(states, kLongTimings);
  EXPECT_EQ(logs.warnings(kLogTargetLifecycle, kReceiptWarning), 1);
  fs::remove(data);
  fs::rename(dir.path() / "kept", data);
  EXPECT_EQ(read_and_retire_previous_receipt(data).exit, PreviousExit::Unclean);
}

// ---------------------------------------------------------------------------
// Everything at once: the waits run one after the other.

TEST_F(ExitTerminals, WaitsRunOneAfterTheOtherAndTheReceiptComesLast) {
  TempDir dir;
  RawLogCapture logs;
  DesktopUpdateGate gate;
  auto lifecycle = std::make_shared<StreamLifecycle>(gate);
  auto [sender, receiver] = make_keep_awake_channel();
  ManagedStates states;
  states.manage(lifecycle);
  states.manage(manager);
  states.manage(std::make_shared<KeepAwake>(sender, std::nullopt));
  states.manage(diagnostics_in(dir.path()));
  insert_unwatched("stuck");
  auto owner = std::make_unique<OwnerThread>(lifecycle->register_stream("cmd"), OwnerSpec{Owner::NeverSettles});

  // The stream deadline counts from the end of the terminal step.
  EXPECT_GE(timed_exit(states, kShort), kShort.terminals + kShort.streams + kShort.keep_awake);
  EXPECT_EQ(logs.warnings(kLogTarget, kStreamsWarning), 1);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(read_receipt(dir.path()).value("cleanExit", false), true);
  owner.reset();
}

}  // namespace
}  // namespace vaxo
