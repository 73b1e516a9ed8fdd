// A wake event and the wait beside it, as poll loops use them: a signal from
// another thread ends the wait on the right side, and a drained event no
// longer does.

#include "platform/wake_event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/descriptor.hpp"

namespace vaxo {
namespace {

using std::chrono::milliseconds;

TEST(WakeEvent, EndsAWaitOnItsSideUntilDrained) {
  UniqueFd idle = new_wake_event();
  UniqueFd wake = new_wake_event();
  ASSERT_TRUE(idle && wake);

  const auto start = std::chrono::steady_clock::now();
  auto nothing = wait_readable(idle.get(), wake.get(), milliseconds(30));
  ASSERT_TRUE(nothing.ok());
  EXPECT_FALSE(nothing->first || nothing->second);
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(25));  // the limit was kept

  // Signalled from another thread while the wait has no limit.
  std::thread signaller([fd = wake.get()] { signal_wake_event(fd); });
  auto woken = wait_readable(idle.get(), wake.get(), milliseconds(-1));
  signaller.join();
  ASSERT_TRUE(woken.ok());
  EXPECT_FALSE(woken->first);
  EXPECT_TRUE(woken->second);

  // Signalled twice, drained once: nothing is left over.
  signal_wake_event(wake.get());
  drain_wake_event(wake.get());
  auto drained = wait_readable(wake.get(), -1, milliseconds(0));
  ASSERT_TRUE(drained.ok());
  EXPECT_FALSE(drained->first || drained->second);

  // A negative second descriptor is not watched.
  signal_wake_event(idle.get());
  auto first_only = wait_readable(idle.get(), -1, milliseconds(1000));
  ASSERT_TRUE(first_only.ok());
  EXPECT_TRUE(first_only->first);
  EXPECT_FALSE(first_only->second);
}

}  // namespace
}  // namespace vaxo
