/*
 * Tests the gate that keeps an update install and counted operations apart. An operation takes a
 * slot by holding a guard, and an install is admitted only while no slot is held; an installing
 * gate in turn refuses new guards until end_update_install. The tests cover which refusal is given
 * when several states hold at once, how a slot follows its guard through moves, and whether the
 * two sides stay apart under threads. Each test builds its own DesktopUpdateGate, so nothing
 * carries over between them.
 */
#include "bridge/update_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace vaxo {
namespace {

// The rows fix the order of refusals for an install: poisoned, then installing, then stop
// unconfirmed, then active operations. With stop_unconfirmed and active both set, for example, the
// answer is kUpdateStopUnconfirmed. A guard is refused only for the first two states.
TEST(UpdateGate, InstallAnswerFollowsTheCheckOrder) {
  struct Case {
    bool poisoned, installing, stop_unconfirmed, active;
    const char* install_answer;  // nullptr: admitted
    const char* guard_answer;    // nullptr: slot granted
  } cases[] = {
      {false, false, false, false, nullptr, nullptr},
      {false, false, false, true, kUpdateOperationsActive, nullptr},
      {false, false, true, false, kUpdateStopUnconfirmed, nullptr},
      {false, false, true, true, kUpdateStopUnconfirmed, nullptr},
      {false, true, true, true, kUpdateAlreadyInstalling, kUpdateInstalling},
      {false, true, false, false, kUpdateAlreadyInstalling, kUpdateInstalling},
      {true, false, false, false, kUpdateStateUnavailable, kUpdateStateUnavailable},
      {true, true, true, true, kUpdateStateUnavailable, kUpdateStateUnavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.poisoned << c.installing << c.stop_unconfirmed << c.active);
    DesktopUpdateGate gate;
    std::optional<UpdateOperationGuard> held;
    if (c.active) held.emplace(std::move(gate.begin_update_guarded_operation().value()));
    if (c.installing) {
      // Admit an install first, then take the slot a case with both describes
      // as an operation that is still counted.
      held.reset();
      ASSERT_TRUE(gate.begin_update_install().ok());
    }
    // These two states are set last, because an install is refused under either and the set-up
    // above would fail.
    if (c.stop_unconfirmed) gate.mark_stop_unconfirmed();
    if (c.poisoned) gate.poison_for_test();
    {
      // The block ends the guard before the install is tried. A slot still held there would turn
      // the all-false row's admission into kUpdateOperationsActive.
      auto guard = gate.begin_update_guarded_operation();
      EXPECT_EQ(guard.ok() ? std::string() : guard.error(), c.guard_answer ? c.guard_answer : "") << "guard";
    }
    auto before = gate.snapshot();
    auto install = gate.begin_update_install();
    if (c.install_answer) {
      ASSERT_FALSE(install.ok());
      EXPECT_EQ(install.error(), c.install_answer);
      EXPECT_EQ(gate.snapshot().installing, before.installing);
    } else {
      EXPECT_TRUE(install.ok());
      EXPECT_TRUE(gate.snapshot().installing);
    }
  }
}

// The count goes 3, 3 after the move, 2 after the assignment, and 0 once the block ends. The
// moved-from guards are destroyed there too, so a second release by one of them would upset the
// final 0.
TEST(UpdateGate, GuardsReleaseExactlyOnce) {
  DesktopUpdateGate gate;
  {
    auto a = gate.begin_update_guarded_operation();
    auto b = gate.begin_update_guarded_operation();
    auto c = gate.begin_update_guarded_operation();
    EXPECT_EQ(gate.snapshot().active_operations, 3u);
    UpdateOperationGuard moved = std::move(a.value());
    EXPECT_EQ(gate.snapshot().active_operations, 3u);
    UpdateOperationGuard assigned = std::move(b.value());
    assigned = std::move(moved);  // releases b's slot, takes a's
    EXPECT_EQ(gate.snapshot().active_operations, 2u);
  }
  EXPECT_EQ(gate.snapshot().active_operations, 0u);
  ASSERT_TRUE(gate.begin_update_install().ok());
  EXPECT_EQ(gate.begin_update_guarded_operation().error(), kUpdateInstalling);
  gate.end_update_install();
  EXPECT_TRUE(gate.begin_update_guarded_operation().ok());
}

TEST(UpdateGate, InstallAdmittedOnlyAtZeroActiveOperations) {
  DesktopUpdateGate gate;
  std::atomic<bool> stop{false};
  std::atomic<int> violations{0};
  std::atomic<int> admitted_installs{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      // The guard dies at the end of each round, which gives the installing thread moments with no
      // slot held.
      while (!stop) {
        auto g = gate.begin_update_guarded_operation();
        if (!g.ok()) continue;
        if (gate.snapshot().installing) ++violations;  // an install admitted while a slot is held
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    if (gate.begin_update_install().ok()) {
      ++admitted_installs;
      gate.end_update_install();
    }
  }
  // The workers loop until they see this flag, so it must be set before the joins.
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_EQ(violations, 0);
  // With the workers gone the gate admits again.
  ASSERT_TRUE(gate.begin_update_install().ok());
  EXPECT_EQ(gate.snapshot().active_operations, 0u);
}

}  // namespace
}  // namespace vaxo
