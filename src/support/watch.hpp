#pragma once
// Watch<T>: one current value with a version counter. Every set wakes every
// waiter; waits take deadlines; a poll() loop can subscribe an eventfd that
// becomes readable on each change. Copies share the same cell.

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "support/unique_fd.hpp"

namespace vaxo {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

template <class T>
class Watch {
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::mutex mutex;
    std::condition_variable changed;
    T value;
    std::uint64_t version = 0;
    std::vector<int> fds;  // subscribers' eventfds, owned by their Subscription
  };

 public:
  explicit Watch(T initial = T{}) : s_(std::make_shared<State>(std::move(initial))) {}

  void set(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value under the lock; always counts as a change.
  template <class F>
  void modify(F&& f) {
    {
      std::lock_guard lock(s_->mutex);
      f(s_->value);
      ++s_->version;
      for (int fd : s_->fds) eventfd_write(fd, 1);
    }
    s_->changed.notify_all();
  }

  // Changes the value only when `f` returns true (then wakes the waiters).
  template <class F>
  bool modify_if(F&& f) {
    bool did;
    {
      std::lock_guard lock(s_->mutex);
      did = f(s_->value);
      if (did) {
        ++s_->version;
        for (int fd : s_->fds) eventfd_write(fd, 1);
      }
    }
    if (did) s_->changed.notify_all();
    return did;
  }

  T get() const {
    std::lock_guard lock(s_->mutex);
    return s_->value;
  }

  std::pair<T, std::uint64_t> snapshot() const {
    std::lock_guard lock(s_->mutex);
    return {s_->value, s_->version};
  }

  std::uint64_t version() const {
    std::lock_guard lock(s_->mutex);
    return s_->version;
  }

  // Waits until `pred(value)` holds; the value then, or nullopt at the deadline.
  template <class Pred>
  std::optional<T> wait_until(Pred pred, Deadline deadline) const {
    std::unique_lock lock(s_->mutex);
    if (!s_->changed.wait_until(lock, deadline, [&] { return pred(s_->value); })) return std::nullopt;
    return s_->value;
  }

  // Waits for a version other than `seen`.
  std::optional<std::pair<T, std::uint64_t>> wait_changed(std::uint64_t seen, Deadline deadline) const {
    std::unique_lock lock(s_->mutex);
    if (!s_->changed.wait_until(lock, deadline, [&] { return s_->version != seen; })) return std::nullopt;
    return std::pair<T, std::uint64_t>{s_->value, s_->version};
  }

  // An eventfd that becomes readable whenever the value changes after this call.
  class Subscription {
   public:
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&&) noexcept = default;
    ~Subscription() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      auto& fds = s_->fds;
      fds.erase(std::remove(fds.begin(), fds.end(), fd_.get()), fds.end());
    }
    int fd() const { return fd_.get(); }
    // Resets readiness; call before re-reading the value.
    void drain() const {
      eventfd_t v;
      eventfd_read(fd_.get(), &v);
    }

   private:
    friend class Watch;
    Subscription(std::shared_ptr<State> s, UniqueFd fd) : s_(std::move(s)), fd_(std::move(fd)) {}
    std::shared_ptr<State> s_;
    UniqueFd fd_;
  };

  // Returns nullopt only when no eventfd can be created.
  std::optional<Subscription> subscribe() const {
    UniqueFd fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) return std::nullopt;
    std::lock_guard lock(s_->mutex);
    s_->fds.push_back(fd.get());
    return Subscription(s_, std::move(fd));
  }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vaxo
