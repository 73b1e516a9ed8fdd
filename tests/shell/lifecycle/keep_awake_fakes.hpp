#pragma once
// Test doubles for the keep-awake worker: a clock moved by hand, an inhibitor
// that records its calls and refuses on demand, and a log capture.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/lifecycle/keep_awake.hpp"
#include "support/logger.hpp"

namespace vaxo::keep_awake_fakes {

using namespace std::chrono_literals;

inline constexpr auto kEventDeadline = 10s;

// Time stands still until the test moves it. A thread waiting through the
// clock is woken whenever time moves; the test can wait until that thread has
// parked again with a given deadline.
class FakeClock final : public MonotonicClock {
 public:
  static MonotonicInstant origin() { return MonotonicInstant{} + 1000h; }

  MonotonicInstant now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void set(MonotonicInstant t) {
    std::vector<Waiter> waiters;
    {
      std::lock_guard lock(mutex_);
      now_ = t;
      waiters = waiters_;
    }
    // Taking the waiter's own lock before notifying means the notification
    // cannot fall between its check of the time and its wait.
    for (auto& w : waiters) {
      std::lock_guard lock(*w.mutex);
      w.cv->notify_all();
    }
  }
  void advance(std::chrono::nanoseconds d) { set(now() + d); }

  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                  MonotonicInstant deadline) override {
    {
      std::lock_guard guard(mutex_);
      if (now_ >= deadline) return;
      waiters_.push_back({&cv, lock.mutex()});
      ++parks_;
      parked_deadline_ = deadline;
      parked_.notify_all();
    }
    cv.wait(lock);
    std::lock_guard guard(mutex_);
    waiters_.erase(std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.cv == &cv; }));
  }

  // Number of times a thread has started waiting through this clock.
  std::uint64_t parks() const {
    std::lock_guard lock(mutex_);
    return parks_;
  }
  // Waits (in real time, bounded) until a thread has parked more than
  // `after_parks` times in all and is waiting for `deadline`.
  bool wait_parked(MonotonicInstant deadline, std::uint64_t after_parks) {
    std::unique_lock lock(mutex_);
    return parked_.wait_for(lock, kEventDeadline, [&] {
      return parks_ > after_parks && !waiters_.empty() && parked_deadline_ == deadline;
    });
  }

 private:
  struct Waiter {
    std::condition_variable* cv;
    std::mutex* mutex;
  };
  mutable std::mutex mutex_;
  std::condition_variable parked_;
  MonotonicInstant now_ = origin();
  std::vector<Waiter> waiters_;
  std::uint64_t parks_ = 0;
  MonotonicInstant parked_deadline_{};
};

// Records "acquire" and "release" into a shared trace; refuses while told to.
// Optionally an acquisition takes time on a fake clock.
class FakeInhibitor final : public PowerInhibitor {
 public:
  explicit FakeInhibitor(std::vector<std::string>* trace = nullptr, std::mutex* trace_mutex = nullptr)
      : trace_(trace), trace_mutex_(trace_mutex) {}

  Status acquire() override {
    record("acquire");
    if (clock_) clock_->advance(acquire_takes_);
    std::lock_guard lock(mutex_);
    ++acquires_;
    if (refusing_) return err("refused by the test");
    held_ = true;
    changed_.notify_all();
    return {};
  }
  void release() override {
    record("release");
    std::lock_guard lock(mutex_);
    ++releases_;
    held_ = false;
    changed_.notify_all();
  }

  void set_refusing(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
  }
  void set_acquire_time(FakeClock* clock, std::chrono::nanoseconds takes) {
    clock_ = clock;
    acquire_takes_ = takes;
  }
  bool held() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  int releases() const {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  // Waits (bounded) until the inhibitor is held (or released) as asked.
  bool wait_held(bool held) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kEventDeadline, [&] { return held_ == held; });
  }

 private:
  void record(const char* what) {
    if (!trace_) return;
    std::lock_guard lock(*trace_mutex_);
    trace_->push_back(what);
  }

  std::vector<std::string>* trace_;
  std::mutex* trace_mutex_;
  FakeClock* clock_ = nullptr;
  std::chrono::nanoseconds acquire_takes_{0};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool refusing_ = false;
  bool held_ = false;
  int acquires_ = 0;
  int releases_ = 0;
};

// Captures log records at info and above as "LEVEL message"; every record must
// carry the keep-awake target, otherwise it is kept as "WRONG TARGET: line".
class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string>* trace = nullptr, std::mutex* trace_mutex = nullptr)
      : trace_(trace ? trace : &own_), mutex_(trace_mutex ? trace_mutex : &own_mutex_) {
    log::install_for_test(log::Filter::parse("info"), [this](std::string_view line) { take(line); });
  }
  ~LogCapture() { log::uninstall_for_test(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(*mutex_);
    return *trace_;
  }
  // Waits (bounded) until `line` has been logged.
  bool wait_for(const std::string& line) {
    std::unique_lock lock(*mutex_);
    return logged_.wait_for(lock, kEventDeadline,
                            [&] { return std::find(trace_->begin(), trace_->end(), line) != trace_->end(); });
  }

 private:
  // "[timestamp LEVEL target] message\n"
  void take(std::string_view line) {
    std::string entry;
    auto close = line.find("] ");
    auto first_space = line.find(' ');
    if (close == std::string_view::npos || first_space == std::string_view::npos || first_space > close) {
      entry = "MALFORMED: " + std::string(line);
    } else {
      std::string_view head = line.substr(first_space + 1, close - first_space - 1);  // "LEVEL target"
      auto split = head.rfind(' ');
      std::string_view level = head.substr(0, head.find(' '));
      std::string_view target = head.substr(split + 1);
      std::string_view message = line.substr(close + 2);
      if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
      if (target != kLogTargetKeepAwake) {
        entry = "WRONG TARGET: " + std::string(line);
      } else {
        entry = std::string(level) + " " + std::string(message);
      }
    }
    std::lock_guard lock(*mutex_);
    trace_->push_back(std::move(entry));
    logged_.notify_all();
  }

  std::vector<std::string> own_;
  std::mutex own_mutex_;
  std::vector<std::string>* trace_;
  std::mutex* mutex_;
  std::condition_variable logged_;
};

}  // namespace vaxo::keep_awake_fakes
