// The pool behind command bodies: threads are reused, a busy thread never
// holds up the next task, parked threads are bounded in number and time, and
// closing the pool waits for the tasks it started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "support/thread_pool.hpp"

namespace vaxo {
namespace {

// Polls `done` until it holds or five seconds pass.
template <typename F>
bool pool_eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ThreadPool, ReusesAParkedThreadAndNeverQueuesBehindABusyOne) {
  ThreadPool pool(1, std::chrono::hours(1));
  std::promise<std::thread::id> first;
  ASSERT_TRUE(pool.run([&] { first.set_value(std::this_thread::get_id()); }));
  const std::thread::id first_thread = first.get_future().get();
  ASSERT_TRUE(pool_eventually([&] { return pool.parked() == 1; }));

  // The parked thread takes the next task, which blocks until a later task runs.
  std::promise<void> later_ran;
  std::promise<std::thread::id> blocked;
  ASSERT_TRUE(pool.run([&] {
    later_ran.get_future().wait();
    blocked.set_value(std::this_thread::get_id());
  }));
  ASSERT_TRUE(pool.run([&] { later_ran.set_value(); }));
  auto blocked_thread = blocked.get_future();
  ASSERT_EQ(blocked_thread.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(blocked_thread.get(), first_thread);
}

TEST(ThreadPool, ParkedThreadsAreBoundedInNumberAndTime) {
  {
    ThreadPool pool(1, std::chrono::hours(1));
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<int> started{0};
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.run([&, gate] {
        ++started;
        gate.wait();
      }));
    }
    ASSERT_TRUE(pool_eventually([&] { return started == 3; }));
    release.set_value();
    ASSERT_TRUE(pool_eventually([&] { return pool.parked() == 1; }));
    // The other two end rather than park.
    EXPECT_EQ(pool.parked(), 1u);
  }
  ThreadPool brief(4, std::chrono::milliseconds(20));
  ASSERT_TRUE(brief.run([] {}));
  ASSERT_TRUE(pool_eventually([&] { return brief.parked() == 1; }));
  EXPECT_TRUE(pool_eventually([&] { return brief.parked() == 0; }));
}

TEST(ThreadPool, ClosingWaitsForStartedTasksAndEndsParkedThreads) {
  std::atomic<bool> finished{false};
  std::atomic<bool> parked_ran{false};
  {
    ThreadPool pool(2, std::chrono::hours(1));
    ASSERT_TRUE(pool.run([] {}));
    ASSERT_TRUE(pool_eventually([&] { return pool.parked() == 1; }));
    ASSERT_TRUE(pool.run([&] { parked_ran = true; }));  // handed to the parked thread
    std::promise<void> started;
    ASSERT_TRUE(pool.run([&] {
      started.set_value();
      // Long enough that a close which does not wait would be seen.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      finished = true;
    }));
    started.get_future().wait();
  }  // the parked threads (park time: an hour) must not hold this up
  EXPECT_TRUE(finished);
  EXPECT_TRUE(parked_ran);
}

}  // namespace
}  // namespace vaxo
