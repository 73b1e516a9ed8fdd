// Handing work to the main thread: inline there, posted and awaited elsewhere,
// and reported as not run when the loop drops it.
#include <gtest/gtest.h>
#include <glib.h>

#include <atomic>
#include <thread>

#include "framework/main_context.hpp"
#include "framework/main_thread.hpp"

namespace vaxo {
namespace {

TEST(MainThread, RunsInlineOnTheMainThreadAndPostedFromOthers) {
  mark_main_thread();  // this test's thread iterates the default context
  const auto main_id = std::this_thread::get_id();
  EXPECT_EQ(run_on_main_thread_and_wait([] { return std::this_thread::get_id(); }), main_id);

  std::atomic<bool> done{false};
  std::optional<std::thread::id> ran_on;
  bool void_ran = false;
  std::thread worker([&] {
    ran_on = run_on_main_thread_and_wait([] { return std::this_thread::get_id(); });
    void_ran = run_on_main_thread_and_wait([] {});
    done = true;
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
  worker.join();
  EXPECT_EQ(ran_on, main_id);
  EXPECT_TRUE(void_ran);
}

TEST(MainThread, WorkDroppedWithItsLoopIsDestroyedUnrun) {
  GMainContext* context = g_main_context_new();
  bool ran = false;
  struct Witness {
    bool* destroyed;
    ~Witness() { *destroyed = true; }
  };
  bool destroyed = false;
  std::shared_ptr<Witness> witness(new Witness{&destroyed});
  post_to_context(context, [&ran, witness] { ran = true; });
  witness.reset();
  EXPECT_FALSE(destroyed);
  g_main_context_unref(context);  // the loop goes away with the work still queued
  EXPECT_TRUE(destroyed);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vaxo
