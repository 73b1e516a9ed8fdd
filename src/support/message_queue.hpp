#pragma once
// A message queue with many senders and one receiver: unbounded, so a send
// never blocks; it fails only when the receiver is gone. The receiver sees
// "disconnected" once every sender is gone and nothing is left queued. Messages
// still queued when the receiver goes are destroyed then (a promise among them
// breaks, which frees its waiter at once).
//
//   auto [sender, receiver] = make_message_queue<Request>();
//   sender.send(Request{...});                        // any thread, copies share the queue
//   receiver.receive(deadline, clock, out);           // the one receiving thread

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/monotonic_clock.hpp"

namespace vaxo {

namespace message_queue_detail {
template <class T>
struct Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;          // guarded by mutex
  std::size_t senders = 0;      // guarded by mutex
  bool receiver_alive = true;   // guarded by mutex
};
}  // namespace message_queue_detail

template <class T>
class MessageSender;
template <class T>
class MessageReceiver;
template <class T>
std::pair<MessageSender<T>, MessageReceiver<T>> make_message_queue();

template <class T>
class MessageSender {
 public:
  MessageSender() = default;  // sends nowhere
  MessageSender(const MessageSender& other) : queue_(other.queue_) {
    if (queue_) {
      std::lock_guard lock(queue_->mutex);
      ++queue_->senders;
    }
  }
  MessageSender(MessageSender&& other) noexcept : queue_(std::move(other.queue_)) {}
  MessageSender& operator=(MessageSender other) noexcept {
    std::swap(queue_, other.queue_);
    return *this;
  }
  ~MessageSender() {
    if (!queue_) return;
    std::lock_guard lock(queue_->mutex);
    if (--queue_->senders == 0) queue_->changed.notify_all();
  }

  // False when the receiver is gone (or never existed).
  bool send(T message) const {
    if (!queue_) return false;
    {
      std::lock_guard lock(queue_->mutex);
      if (!queue_->receiver_alive) return false;
      queue_->items.push_back(std::move(message));
    }
    queue_->changed.notify_one();
    return true;
  }

 private:
  friend std::pair<MessageSender<T>, MessageReceiver<T>> make_message_queue<T>();
  explicit MessageSender(std::shared_ptr<message_queue_detail::Queue<T>> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<message_queue_detail::Queue<T>> queue_;
};

template <class T>
class MessageReceiver {
 public:
  enum class Status { Message, TimedOut, Disconnected };

  MessageReceiver(MessageReceiver&&) noexcept = default;
  MessageReceiver& operator=(MessageReceiver&&) = delete;
  ~MessageReceiver() {
    if (!queue_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lock(queue_->mutex);
    queue_->receiver_alive = false;
    dropped.swap(queue_->items);
  }

  // The next message, into `out`; waits without a limit when `deadline` is
  // absent, otherwise until it passes on `clock`. Queued messages come before
  // the disconnection.
  Status receive(std::optional<MonotonicInstant> deadline, MonotonicClock& clock, std::optional<T>& out) {
    std::unique_lock lock(queue_->mutex);
    for (;;) {
      if (!queue_->items.empty()) {
        out.emplace(std::move(queue_->items.front()));
        queue_->items.pop_front();
        return Status::Message;
      }
      if (queue_->senders == 0) return Status::Disconnected;
      if (!deadline) {
        queue_->changed.wait(lock);
        continue;
      }
      if (clock.now() >= *deadline) return Status::TimedOut;
      clock.wait_until(queue_->changed, lock, *deadline);
    }
  }

 private:
  friend std::pair<MessageSender<T>, MessageReceiver<T>> make_message_queue<T>();
  explicit MessageReceiver(std::shared_ptr<message_queue_detail::Queue<T>> queue) : queue_(std::move(queue)) {}
  std::shared_ptr<message_queue_detail::Queue<T>> queue_;
};

template <class T>
std::pair<MessageSender<T>, MessageReceiver<T>> make_message_queue() {
  auto queue = std::make_shared<message_queue_detail::Queue<T>>();
  queue->senders = 1;
  return {MessageSender<T>(queue), MessageReceiver<T>(queue)};
}

}  // namespace vaxo
