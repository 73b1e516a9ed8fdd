#pragma once
// An IPC channel: an ordered, one-way stream of JSON messages to the page,
// which the page passes as a command argument ("__CHANNEL__:N"). Platform-free:
// the web-view implementation lives in the framework; tests use recording sinks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vaxo {

// What ends a sender's wait for room before the channel's own deadline: a
// request of the sender's (a stop) or a deadline of its own (a time-out).
struct SendInterrupt {
  // True: give up. Looked at before and during the wait.
  std::function<bool()> requested;
  // An eventfd that becomes readable when `requested` may have turned true;
  // the wait drains it. -1: none.
  int wake_fd = -1;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

enum class SendResult { Sent, Failed, Interrupted };

class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  // Delivers one message (compact JSON text). Keeps order. May wait while the
  // page falls behind; returns false when the message cannot be delivered
  // (page gone or replaced, or the page did not keep up before a deadline).
  virtual bool send(std::string json_text) = 0;
  // The same, but a wait for room also ends, without sending and without
  // failing the channel, as soon as `interrupt` asks for it.
  virtual SendResult send_interruptible(std::string json_text, const SendInterrupt& interrupt) {
    if (interrupt.requested && interrupt.requested()) return SendResult::Interrupted;
    return send(std::move(json_text)) ? SendResult::Sent : SendResult::Failed;
  }
};

using ChannelRef = std::shared_ptr<Channel>;

// Turns a channel id from the arguments into a channel of the calling page.
using ChannelResolver = std::function<ChannelRef(std::uint32_t id)>;

}  // namespace vaxo
