#pragma once
// An IPC channel: an ordered, one-way stream of JSON messages to the page,
// which the page passes as a command argument ("__CHANNEL__:N"). Platform-free:
// the web-view implementation lives in the framework; tests use recording sinks.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vaxo {

class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint32_t id() const = 0;
  // Delivers one message (compact JSON text). Keeps order. May wait while the
  // page falls behind; returns false when the message cannot be delivered
  // (page gone or replaced, or the page did not keep up before a deadline).
  virtual bool send(std::string json_text) = 0;
};

using ChannelRef = std::shared_ptr<Channel>;

// Turns a channel id from the arguments into a channel of the calling page.
using ChannelResolver = std::function<ChannelRef(std::uint32_t id)>;

}  // namespace vaxo
