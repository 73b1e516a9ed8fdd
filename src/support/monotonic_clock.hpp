#pragma once
// Monotonic time behind an interface, so code that reads the time and waits
// for messages can be driven by hand in tests.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vaxo {

using MonotonicInstant = std::chrono::steady_clock::time_point;

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual MonotonicInstant now() const = 0;
  // Waits on `cv` (`lock` held on entry and on return) until it is notified or
  // `deadline` on this clock has passed. May return early; callers re-check.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                          MonotonicInstant deadline) = 0;
};

class SteadyMonotonicClock final : public MonotonicClock {
 public:
  MonotonicInstant now() const override { return std::chrono::steady_clock::now(); }
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  MonotonicInstant deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace vaxo
