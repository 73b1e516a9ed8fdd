#pragma once
// What the terminal tests share: a recording onData channel that tells output
// from the exit notice, and a count of the program's open pty masters.

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/channel.hpp"
#include "support/json.hpp"

namespace vaxo::testing_pty {

using namespace std::chrono_literals;

class RecordingChannel : public Channel {
 public:
  struct Message {
    bool is_exit = false;
    std::string text;  // output chunk text, or the exit notice's content
  };

  std::uint32_t id() const override { return 1; }

  bool send(std::string json_text) override {
    if (const long delay = send_delay_ms_.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    std::lock_guard lock(mutex_);
    ++attempts_;
    if (refuse_) {
      changed_.notify_all();
      return false;
    }
    Message m;
    Result<Json> outer = parse_json(json_text);
    if (outer.ok() && outer->is_string()) {
      m.text = outer->get<std::string>();
      Result<Json> inner = parse_json(m.text);
      m.is_exit = inner.ok() && inner->is_object() && inner->contains("type") && (*inner)["type"] == "exit";
    } else {
      m.text = "<not a JSON string: " + json_text + ">";
    }
    messages_.push_back(std::move(m));
    changed_.notify_all();
    return true;
  }

  void refuse_everything() { refuse_ = true; }
  // Slows the page down; may be called while the session runs.
  void delay_every_send(std::chrono::milliseconds d) { send_delay_ms_ = static_cast<long>(d.count()); }

  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  int attempts() const {
    std::lock_guard lock(mutex_);
    return attempts_;
  }

  // Every output chunk's text, in order (the exit notice excluded).
  std::string output() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const Message& m : messages_) {
      if (!m.is_exit) all += m.text;
    }
    return all;
  }

  int exit_notices() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Message& m : messages_) n += m.is_exit ? 1 : 0;
    return n;
  }

  // The parsed exit notice, once one has arrived.
  std::optional<Json> wait_exit(std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    std::optional<Json> found;
    changed_.wait_for(lock, limit, [&] {
      for (const Message& m : messages_) {
        if (m.is_exit) {
          found = parse_json(m.text).value();
          return true;
        }
      }
      return false;
    });
    return found;
  }

  bool wait_output_contains(const std::string& needle, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      std::string all;
      for (const Message& m : messages_) {
        if (!m.is_exit) all += m.text;
      }
      return all.find(needle) != std::string::npos;
    });
  }

  bool wait_attempts(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return attempts_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  int attempts_ = 0;
  bool refuse_ = false;
  std::atomic<long> send_delay_ms_{0};
};

// Descriptors of this process that are pty masters.
inline int open_pty_masters() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    char target[256];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<std::size_t>(n));
    if (t.size() >= 4 && t.compare(t.size() - 4, 4, "ptmx") == 0) ++count;
  }
  closedir(dir);
  return count;
}

// Waits (looking every few milliseconds) until `done` holds or the limit passes.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace vaxo::testing_pty
