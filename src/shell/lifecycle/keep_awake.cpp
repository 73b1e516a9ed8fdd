/*
 * Decides when the sleep inhibitor is held and keeps the stored preference behind that decision.
 * The commands, the activity sink and the exit path only send requests; one worker thread takes
 * them in turn, updates its state and evaluates again, so that state needs no lock. Between
 * messages the worker sleeps until the wake time left by its last evaluation, which is how a grace
 * period ends or a refused attempt is repeated. The preference is kept in the file, in an atomic
 * the page reads, and in the worker's own copy, which follows by message.
 */
#include "shell/lifecycle/keep_awake.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "platform/atomic_file.hpp"
#include "platform/small_file.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"

namespace vaxo {

// ---------------------------------------------------------------------------
// Worker

namespace {

// Joins several lambdas into one callable, so std::visit picks the handler by message type; a
// message type without a handler does not compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// Both references are kept, so the inhibitor and the clock must outlive the worker.
KeepAwakeWorker::KeepAwakeWorker(PowerInhibitor& inhibitor, MonotonicClock& clock, std::chrono::nanoseconds grace)
    : inhibitor_(inhibitor), clock_(clock) {
  state_.grace = grace;
}

std::chrono::seconds KeepAwakeWorker::retry_delay(std::uint32_t attempt) {
  // Attempt 1 shifts by 0 and gives 5 s, attempt 3 gives 20 s, and attempt 7 would give 320 s but
  // is capped at 300. Attempt 0 counts as 1 instead of wrapping below zero, and the limit of 16
  // keeps the shift in range for huge counts.
  const std::uint32_t shift = std::min<std::uint32_t>(attempt == 0 ? 0 : attempt - 1, 16);
  return std::min(std::chrono::seconds(kKeepAwakeRetryFirst.count() << shift), kKeepAwakeRetryCap);
}

bool KeepAwakeWorker::handle(KeepAwakeRequest request) {
  const MonotonicInstant now = clock_.now();
  bool go_on = std::visit(
      Overloaded{
          [&](KeepAwakeRequest::Shutdown& shutdown) {
            // Release comes before the acknowledgement, so whoever waits on the promise knows the
            // inhibitor has been given back.
            release_at_exit();
            shutdown.ack.set_value();
            return false;
          },
          [&](KeepAwakeRequest::ActivityStarted&) {
            // Stops at the maximum: wrapping to 0 would look like no running command.
            if (state_.active_count < UINT64_MAX) ++state_.active_count;
            state_.last_activity = now;
            return true;
          },
          [&](KeepAwakeRequest::ActivityEnded&) {
            // An end without a matching start leaves the count at 0; wrapping would keep the
            // machine awake indefinitely. The time is still refreshed, so the grace period runs
            // from the latest end.
            if (state_.active_count > 0) --state_.active_count;
            state_.last_activity = now;
            return true;
          },
          [&](KeepAwakeRequest::ActivityPing&) {
            // A ping adds nothing to the count, it only restarts the grace period: with 300 s of
            // grace, a ping at 100 s keeps the hold wanted until 400 s.
            state_.last_activity = now;
            return true;
          },
          [&](KeepAwakeRequest::SetEnabled& set) {
            if (set.value == state_.enabled) return true;
            state_.enabled = set.value;
            // Released here to log the true reason; the evaluation that follows finds nothing held
            // and only clears the back-off and the wake time.
            if (!state_.enabled && state_.held) {
              inhibitor_.release();
              state_.held = false;
              log::info(kLogTargetKeepAwake, "Desktop keep-awake released because it was turned off");
            }
            return true;
          },
      },
      request.value);
  if (go_on) evaluate(now);
  return go_on;
}

// Can be called when nothing is held: the inhibitor is released only if this worker holds it.
void KeepAwakeWorker::release_at_exit() {
  if (state_.held) {
    inhibitor_.release();
    state_.held = false;
    log::info(kLogTargetKeepAwake, "Desktop keep-awake released at exit");
  }
  state_.active_count = 0;
  state_.last_activity.reset();
  state_.retry_not_before.reset();
  wake_time_.reset();
}

void KeepAwakeWorker::evaluate(MonotonicInstant now) {
  // The comparison is strict because the wake time is this same instant: waking exactly then must
  // count as outside the grace period, or the worker would wake again at once.
  const bool in_grace = state_.last_activity && now < *state_.last_activity + state_.grace;
  const bool wanted = state_.enabled && (state_.active_count > 0 || in_grace);

  if (!wanted) {
    if (state_.held) {
      inhibitor_.release();
      state_.held = false;
      log::info(kLogTargetKeepAwake, "Desktop keep-awake released after Agent activity ended");
    }
    // Forgetting the refusals lets the next activity try at once, with the back-off starting again
    // from 5 s.
    state_.refusals = 0;
    state_.retry_not_before.reset();
    wake_time_.reset();
    return;
  }

  // Messages that arrive during the back-off get this far but start no attempt, and an inhibitor
  // already held is not acquired twice.
  if (!state_.held && (!state_.retry_not_before || now >= *state_.retry_not_before)) {
    Status acquired = inhibitor_.acquire();
    if (acquired) {
      state_.held = true;
      state_.refusals = 0;
      state_.retry_not_before.reset();
      log::info(kLogTargetKeepAwake, "Desktop keep-awake acquired for Agent activity");
    } else {
      if (state_.refusals < UINT32_MAX) ++state_.refusals;
      const std::chrono::seconds delay = retry_delay(state_.refusals);
      // Counted from the end of the attempt: a bus that takes long to refuse
      // must not turn the back-off into back-to-back attempts.
      state_.retry_not_before = clock_.now() + delay;
      log::debug(kLogTargetKeepAwake, "Desktop keep-awake inhibitor refused: {}", acquired.error());
      log::warn(kLogTargetKeepAwake, "Desktop keep-awake unavailable ({}); attempt {}, retrying in {}s",
                "execution_state_rejected", state_.refusals, delay.count());
    }
  }

  std::optional<MonotonicInstant> wake;
  // While a command runs, time alone cannot end the hold, so no wake-up is set for the grace
  // period.
  if (state_.active_count == 0 && state_.last_activity) wake = *state_.last_activity + state_.grace;
  // The earlier instant wins: with grace ending in 200 s and a retry due in 5 s, the worker wakes
  // in 5 s. If neither applies, it waits for a message.
  if (!state_.held && state_.retry_not_before) {
    wake = wake ? std::min(*wake, *state_.retry_not_before) : *state_.retry_not_before;
  }
  wake_time_ = wake;
}

void keep_awake_worker(KeepAwakeReceiver receiver, PowerInhibitor& inhibitor, MonotonicClock& clock,
                       std::chrono::nanoseconds grace) {
  KeepAwakeWorker worker(inhibitor, clock, grace);
  for (;;) {
    std::optional<KeepAwakeRequest> request;
    switch (receiver.receive(worker.wake_time(), clock, request)) {
      case KeepAwakeReceiver::Status::Disconnected:
        // Every sender is gone without a Shutdown, so there is nobody to acknowledge, but the
        // inhibitor must still be given back.
        worker.release_at_exit();
        return;
      case KeepAwakeReceiver::Status::TimedOut:
        worker.wait_elapsed();
        break;
      case KeepAwakeReceiver::Status::Message:
        if (!worker.handle(std::move(*request))) return;
        break;
    }
  }
}

Status spawn_keep_awake_worker(KeepAwakeReceiver receiver, std::unique_ptr<PowerInhibitor> inhibitor,
                               std::chrono::nanoseconds grace) {
  if (!inhibitor) return err("no power inhibitor");
  try {
    // The thread owns the receiver and the inhibitor, so the reference handed to the loop stays
    // valid until the loop returns.
    std::thread thread([receiver = std::move(receiver), inhibitor = std::move(inhibitor), grace]() mutable {
      pthread_setname_np(pthread_self(), "keep-awake");
      SteadyMonotonicClock clock;
      keep_awake_worker(std::move(receiver), *inhibitor, clock, grace);
    });
    // The worker lives as long as the process; Shutdown or the end of every
    // sender ends it, and nobody joins it.
    thread.detach();
  } catch (const std::system_error& e) {
    return err(e.what());
  }
  return {};
}

// ---------------------------------------------------------------------------
// Preference

namespace {

std::string preference_text(bool enabled) { return dump_json(Json{{"enabled", enabled}}); }

}  // namespace

bool read_keep_awake_preference(const std::optional<std::filesystem::path>& data_dir) {
  constexpr bool kDefault = true;
  if (!data_dir) return kDefault;
  // A regular file within the limit, not through a link.
  Result<std::string, SmallFileError> bytes =
      read_small_file(*data_dir / kKeepAwakePreferenceFile, {.max_bytes = kKeepAwakePreferenceMaxBytes});
  if (!bytes) return kDefault;
  return keep_awake_preference_from_bytes(*bytes);
}

bool keep_awake_preference_from_bytes(std::string_view bytes) {
  constexpr bool kDefault = true;
  // Checked again here because callers may pass bytes that did not come through the size-limited
  // read.
  if (bytes.size() > kKeepAwakePreferenceMaxBytes) return kDefault;
  Result<Json> parsed = parse_json(bytes);
  if (!parsed || !parsed->is_object()) return kDefault;
  const Json* field = find_field(*parsed, "enabled");
  if (!field) return kDefault;
  return json_as_bool(*field).value_or(kDefault);
}

// ---------------------------------------------------------------------------
// Commands

void apply_keep_awake_enabled(KeepAwake& keep_awake, bool enabled) {
  // The atomic changes first, so the page reads the new value at once while the worker follows
  // when it reaches the message. A failed send does not undo it.
  keep_awake.enabled.store(enabled, std::memory_order_seq_cst);
  (void)keep_awake.requests.send(KeepAwakeRequest{KeepAwakeRequest::SetEnabled{enabled}});
}

Result<bool> get_keep_awake_enabled(bool page_trusted, const KeepAwake& keep_awake) {
  if (!page_trusted) return err(std::string(kKeepAwakeUnavailableForPage));
  return keep_awake.enabled.load(std::memory_order_seq_cst);
}

Result<bool> set_keep_awake_enabled(bool page_trusted, KeepAwake& keep_awake, bool enabled) {
  if (!page_trusted) return err(std::string(kKeepAwakeUnavailableForPage));

  std::lock_guard lock(keep_awake.save_mutex);
  std::string_view failure;
  if (!keep_awake.data_dir) {
    failure = "unavailable";
  } else {
    std::error_code ec;
    std::filesystem::create_directories(*keep_awake.data_dir, ec);
    if (ec) {
      failure = "save_failed";
    } else {
      Status saved = replace_file_atomically(*keep_awake.data_dir / kKeepAwakePreferenceFile, preference_text(enabled),
                                             unique_temp_name(".keep-awake-", ".tmp"));
      if (!saved) failure = "save_failed";
    }
  }
  // Nothing has been applied yet, so a failed save leaves the old preference in effect.
  if (!failure.empty()) {
    log::warn(kLogTargetKeepAwake, "Desktop keep-awake setting not saved ({})", failure);
    return err(std::string(kKeepAwakeNotSaved));
  }

  apply_keep_awake_enabled(keep_awake, enabled);
  log::info(kLogTargetKeepAwake, "Desktop keep-awake turned {}", enabled ? "on" : "off");
  return keep_awake.enabled.load(std::memory_order_seq_cst);
}

AgentActivitySink keep_awake_activity_sink(const KeepAwake& keep_awake) {
  // The sink copies the sender and keeps no reference to the state, so it may outlive it. Each
  // copy also counts as a sender: the worker sees a disconnect only after the sinks are gone too.
  return [sender = keep_awake.requests](AgentActivity activity) {
    switch (activity) {
      case AgentActivity::Started:
        (void)sender.send(KeepAwakeRequest{KeepAwakeRequest::ActivityStarted{}});
        break;
      case AgentActivity::Ended:
        (void)sender.send(KeepAwakeRequest{KeepAwakeRequest::ActivityEnded{}});
        break;
      case AgentActivity::Ping:
        (void)sender.send(KeepAwakeRequest{KeepAwakeRequest::ActivityPing{}});
        break;
    }
  };
}

// ---------------------------------------------------------------------------
// Set-up and exit

std::shared_ptr<KeepAwake> start_keep_awake(std::optional<std::filesystem::path> data_dir,
                                            std::unique_ptr<PowerInhibitor> inhibitor,
                                            std::chrono::nanoseconds grace) {
  // Must be read before `data_dir` is moved into the state below.
  const bool preference = read_keep_awake_preference(data_dir);
  auto [sender, receiver] = make_keep_awake_channel();
  if (!inhibitor) inhibitor = std::make_unique<LogindPowerInhibitor>();
  if (!spawn_keep_awake_worker(std::move(receiver), std::move(inhibitor), grace)) {
    log::warn(kLogTargetKeepAwake, "Desktop keep-awake unavailable (thread_spawn_failed)");
  }
  auto keep_awake = std::make_shared<KeepAwake>(std::move(sender), std::move(data_dir));
  // The worker starts out enabled. Sending the preference before the state is returned puts it
  // ahead of any activity, so a stored "off" applies before the first command.
  apply_keep_awake_enabled(*keep_awake, preference);
  return keep_awake;
}

bool release_keep_awake_at_exit(const KeepAwake& keep_awake, std::chrono::nanoseconds timeout) {
  std::promise<void> ack;
  std::future<void> acknowledged = ack.get_future();
  if (!keep_awake.requests.send(KeepAwakeRequest{KeepAwakeRequest::Shutdown{std::move(ack)}})) return false;
  // On a timeout the worker may still answer later; the promise travels in the request, so that
  // late answer does not touch this stack frame.
  if (acknowledged.wait_for(timeout) != std::future_status::ready) return false;
  try {
    acknowledged.get();  // abandoned when the worker went away without answering
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace vaxo
