#pragma once
// A channel sink that records every message it delivers and can be told to
// fail from a given send on, as a page that went away would.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/channel.hpp"
#include "support/json.hpp"

namespace vaxo::test {

class RecordingChannel final : public Channel {
 public:
  // `fail_after`: sends after this many delivered messages fail (none: never).
  explicit RecordingChannel(std::optional<std::size_t> fail_after = std::nullopt) : fail_after_(fail_after) {}

  std::uint32_t id() const override { return 7; }

  bool send(std::string json_text) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (fail_after_ && messages_.size() >= *fail_after_) return false;
    if (json_text.rfind(R"({"type":"stdout")", 0) == 0) stdout_ += Json::parse(json_text).value("data", "");
    messages_.push_back(std::move(json_text));
    changed_.notify_all();
    return true;
  }

  // Every send from now on fails.
  void fail_from_now() {
    std::lock_guard lock(mutex_);
    fail_after_ = messages_.size();
  }

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const std::string& m : messages()) out.push_back(Json::parse(m));
    return out;
  }
  std::size_t attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

  // The concatenated "data" of every event of `type` ("stdout" or "stderr").
  std::string text(const std::string& type) const {
    std::string out;
    for (const Json& e : events()) {
      if (e.value("type", "") == type) out += e.value("data", "");
    }
    return out;
  }

  // Waits until `pred(messages)` holds; false at the deadline.
  bool wait_for(const std::function<bool(const std::vector<std::string>&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(messages_); });
  }

  // Waits until the concatenated stdout holds `needle`.
  bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return stdout_.find(needle) != std::string::npos; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> messages_;
  std::string stdout_;
  std::size_t attempts_ = 0;
  std::optional<std::size_t> fail_after_;
};

}  // namespace vaxo::test
