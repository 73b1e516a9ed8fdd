#pragma once
// Keep-awake: while agent work runs (approved operations, streamed commands)
// the machine must not fall asleep, and it may sleep again soon after the work
// stops. One dedicated worker thread holds the sleep inhibitor only while the
// user's preference allows it and agent activity is running or happened within
// the grace period. Everyone else talks to the worker through an unbounded
// channel of `KeepAwakeRequest`; the page reads and changes the preference,
// stored as "keep-awake.json" in the application-data folder.
//
// Platform-free apart from the inhibitor it is given.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "bridge/agent_activity.hpp"
#include "platform/power_inhibit.hpp"
#include "support/message_queue.hpp"
#include "support/monotonic_clock.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr std::chrono::seconds kKeepAwakeGrace{300};
inline constexpr std::chrono::seconds kKeepAwakeRetryFirst{5};
inline constexpr std::chrono::seconds kKeepAwakeRetryCap{300};
inline constexpr std::chrono::seconds kKeepAwakeExitAckTimeout{1};
inline constexpr std::size_t kKeepAwakePreferenceMaxBytes = 256;
inline constexpr std::string_view kKeepAwakePreferenceFile = "keep-awake.json";

inline constexpr std::string_view kKeepAwakeUnavailableForPage = "Keep awake is unavailable for this page";
inline constexpr std::string_view kKeepAwakeNotSaved = "Could not save this setting. Try again.";

// ---------------------------------------------------------------------------
// Messages to the worker.

struct KeepAwakeRequest {
  // Sent by the exit sequence; the worker releases, then acknowledges.
  struct Shutdown {
    std::promise<void> ack;
  };
  struct ActivityStarted {};  // a streamed command began
  struct ActivityEnded {};    // a streamed command finished
  struct ActivityPing {};     // an operation was approved
  struct SetEnabled {
    bool value;
  };
  using Variant = std::variant<Shutdown, ActivityStarted, ActivityEnded, ActivityPing, SetEnabled>;
  Variant value;
};

// The worker's queue: unbounded, many senders, one receiver.
using KeepAwakeSender = MessageSender<KeepAwakeRequest>;
using KeepAwakeReceiver = MessageReceiver<KeepAwakeRequest>;
inline std::pair<KeepAwakeSender, KeepAwakeReceiver> make_keep_awake_channel() {
  return make_message_queue<KeepAwakeRequest>();
}

// ---------------------------------------------------------------------------
// The worker.

struct KeepAwakeWorkerState {
  std::chrono::nanoseconds grace = kKeepAwakeGrace;
  std::optional<MonotonicInstant> last_activity;
  // Set after the system refused the inhibitor: no new attempt before it.
  std::optional<MonotonicInstant> retry_not_before;
  std::uint64_t active_count = 0;  // running streamed commands
  std::uint32_t refusals = 0;      // consecutive refusals
  bool held = false;
  bool enabled = true;
};

// The worker's decisions, one message or elapsed wait at a time. The thread
// body below drives it; tests drive it directly.
class KeepAwakeWorker {
 public:
  KeepAwakeWorker(PowerInhibitor& inhibitor, MonotonicClock& clock, std::chrono::nanoseconds grace = kKeepAwakeGrace);

  // Applies one message and, unless it is Shutdown, evaluates. Returns false
  // after Shutdown (released and acknowledged): the worker is done.
  bool handle(KeepAwakeRequest request);
  // The wait for a message ran out.
  void wait_elapsed() { evaluate(clock_.now()); }
  // Gives the inhibitor back and forgets all activity.
  void release_at_exit();

  // When to evaluate again without a message; absent: wait for one.
  std::optional<MonotonicInstant> wake_time() const {
    if (!wake_time_) return std::nullopt;  // spelled out: GCC 12 warns on copying an empty one
    return *wake_time_;
  }
  const KeepAwakeWorkerState& state() const { return state_; }

  // Back-off after the n-th consecutive refusal (n >= 1): 5 s doubled each
  // time, at most 300 s.
  static std::chrono::seconds retry_delay(std::uint32_t attempt);

 private:
  void evaluate(MonotonicInstant now);

  PowerInhibitor& inhibitor_;
  MonotonicClock& clock_;
  KeepAwakeWorkerState state_;
  std::optional<MonotonicInstant> wake_time_;
};

// The worker's thread body: runs until Shutdown or until every sender is gone,
// and always leaves the inhibitor released.
void keep_awake_worker(KeepAwakeReceiver receiver, PowerInhibitor& inhibitor, MonotonicClock& clock,
                       std::chrono::nanoseconds grace = kKeepAwakeGrace);

// Starts the worker on a detached thread named "keep-awake" that lives for the
// rest of the process, with the steady clock and `inhibitor`. The error says
// why the thread could not be started.
Status spawn_keep_awake_worker(KeepAwakeReceiver receiver, std::unique_ptr<PowerInhibitor> inhibitor,
                               std::chrono::nanoseconds grace = kKeepAwakeGrace);

// ---------------------------------------------------------------------------
// Managed state and commands.

struct KeepAwake {
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::KeepAwake";

  KeepAwake(KeepAwakeSender requests, std::optional<std::filesystem::path> data_dir)
      : requests(std::move(requests)), data_dir(std::move(data_dir)) {}

  KeepAwakeSender requests;
  std::optional<std::filesystem::path> data_dir;
  std::atomic<bool> enabled{true};  // the preference in effect
  // Serialises saving and applying, so the stored preference and the one in
  // effect cannot end up different when two pages change it at once.
  std::mutex save_mutex;
};

// The stored preference: true unless "keep-awake.json" in `data_dir` is a
// regular file (not followed through a link) of at most 256 bytes holding an
// object whose "enabled" is a boolean. Never deletes or rewrites the file.
bool read_keep_awake_preference(const std::optional<std::filesystem::path>& data_dir);
// The preference that a file's bytes hold; true for anything but a valid one.
bool keep_awake_preference_from_bytes(std::string_view bytes);

// Stores `enabled` into the state and tells the worker.
void apply_keep_awake_enabled(KeepAwake& keep_awake, bool enabled);

// The commands. `page_trusted` is the page check of the calling web view (the
// main window showing a page of an allowed origin), evaluated by the caller
// before anything else; a page that fails it changes nothing.
Result<bool> get_keep_awake_enabled(bool page_trusted, const KeepAwake& keep_awake);
Result<bool> set_keep_awake_enabled(bool page_trusted, KeepAwake& keep_awake, bool enabled);

// How the bridge reports agent activity: never blocks, a failed delivery is
// ignored.
AgentActivitySink keep_awake_activity_sink(const KeepAwake& keep_awake);

// Set-up: reads the preference, starts the worker (warning when its thread
// cannot be started: keep-awake is then inert but the commands still work),
// and returns the state with the preference applied, ready to be managed.
// A null `inhibitor` means logind on the system bus.
std::shared_ptr<KeepAwake> start_keep_awake(std::optional<std::filesystem::path> data_dir,
                                            std::unique_ptr<PowerInhibitor> inhibitor = nullptr,
                                            std::chrono::nanoseconds grace = kKeepAwakeGrace);

// Exit: asks the worker to release and waits up to `timeout` for its
// acknowledgement. Returns at once when the worker is gone. True when it
// acknowledged; the exit sequence goes on either way.
bool release_keep_awake_at_exit(const KeepAwake& keep_awake,
                                std::chrono::nanoseconds timeout = kKeepAwakeExitAckTimeout);

}  // namespace vaxo
