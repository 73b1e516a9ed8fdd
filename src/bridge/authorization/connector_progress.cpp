/*
 * Records how connection attempts went and derives snapshots from that record for diagnostics. The
 * hooks object receives connection events, notes whether it holds the first attempt, and passes
 * that attempt's end and TCP signs to the shared progress object. Counts and times sit behind a
 * mutex that is try-locked, while the TCP signs are atomic bits. A missed lock sets a flag that
 * nothing here clears, and from then on read and both snapshot methods built on it return nothing.
 */
#include "bridge/authorization/connector_progress.hpp"

namespace vaxo {

std::string_view connector_phase_name(ConnectorPhase phase) {
  switch (phase) {
    case ConnectorPhase::NotStarted: return "not_started";
    case ConnectorPhase::Pending: return "pending";
    case ConnectorPhase::Connected: return "connected";
    case ConnectorPhase::Failed: return "failed";
    case ConnectorPhase::Multiple: return "multiple";
  }
  return "not_started";
}

std::string_view tcp_progress_name(TcpProgress progress) {
  switch (progress) {
    case TcpProgress::NoTcpAttemptObserved: return "no_tcp_attempt_observed";
    case TcpProgress::TcpAttemptObserved: return "tcp_attempt_observed";
    case TcpProgress::TcpConnected: return "tcp_connected";
  }
  return "no_tcp_attempt_observed";
}

std::uint32_t capped_elapsed_ms(std::chrono::steady_clock::duration d) {
  if (d.count() <= 0) return 0;
  // The cast cuts off fractions, so 1.9 ms gives 1; the cap is tested before narrowing so that a
  // long duration cannot wrap in 32 bits.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms >= kMaxDiagnosticElapsedMs ? kMaxDiagnosticElapsedMs : static_cast<std::uint32_t>(ms);
}

bool ConnectorProgress::attempt_started(Clock::time_point now) {
  std::unique_lock lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // The attempt goes uncounted, so the count can no longer be relied on; returning false also
    // keeps the hooks from tracking this attempt.
    unreliable_ = true;
    return false;
  }
  const bool first = attempts_ == 0;
  // Stops at 8 so that the small counter cannot wrap to 0 and make a later attempt look like the
  // first.
  if (attempts_ < kMaxAttempts) ++attempts_;
  if (first) first_attempt_start_ = now;
  return first;
}

void ConnectorProgress::first_attempt_ended(bool connected, Clock::time_point now) {
  std::unique_lock lock(lock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    unreliable_ = true;
    return;
  }
  if (!attempt_end_) {
    attempt_end_ = now;
    attempt_connected_ = connected;
  }
}

void ConnectorProgress::tcp_attempt_observed() { tcp_state_.fetch_or(1); }
void ConnectorProgress::tcp_connected_observed() { tcp_state_.fetch_or(2); }
void ConnectorProgress::tcp_observation_unavailable() { tcp_unavailable_ = true; }

std::optional<ConnectorSnapshot> ConnectorProgress::read(Clock::time_point now) {
  ConnectorSnapshot snapshot;
  {
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) {
      unreliable_ = true;
      return std::nullopt;
    }
    snapshot.attempts = attempts_;
    if (attempts_ == 0) {
      snapshot.phase = ConnectorPhase::NotStarted;
    } else if (attempts_ > 1) {
      snapshot.phase = ConnectorPhase::Multiple;
    } else if (!attempt_end_) {
      snapshot.phase = ConnectorPhase::Pending;
      // A count of one implies that first_attempt_start_ was set under the same lock, so it can be
      // dereferenced here and below.
      snapshot.elapsed_ms = capped_elapsed_ms(now - *first_attempt_start_);
    } else {
      snapshot.phase = attempt_connected_ ? ConnectorPhase::Connected : ConnectorPhase::Failed;
      snapshot.elapsed_ms = capped_elapsed_ms(*attempt_end_ - *first_attempt_start_);
    }
  }
  // Tested after the lock is released, which also catches a writer that was turned away while this
  // call held it.
  if (unreliable_) return std::nullopt;
  return snapshot;
}

std::optional<ConnectorSnapshot> ConnectorProgress::diagnostic_snapshot(Clock::time_point now) {
  auto snapshot = read(now);
  if (!snapshot) return std::nullopt;
  if (tcp_requested_ && !tcp_unavailable_ && snapshot->attempts == 1) {
    const std::uint8_t state = tcp_state_.load();
    const bool attempt = state & 1, established = state & 2;
    const ConnectorPhase phase = snapshot->phase;
    const bool pending_or_failed = phase == ConnectorPhase::Pending || phase == ConnectorPhase::Failed;
    // Combinations that contradict each other, such as Connected with just the attempt bit, leave
    // tcp_progress empty, and the snapshot then reports version 1.
    if (attempt && established && (pending_or_failed || phase == ConnectorPhase::Connected)) {
      snapshot->tcp_progress = TcpProgress::TcpConnected;
    } else if (!attempt && !established && pending_or_failed) {
      snapshot->tcp_progress = TcpProgress::NoTcpAttemptObserved;
    } else if (attempt && !established && pending_or_failed) {
      snapshot->tcp_progress = TcpProgress::TcpAttemptObserved;
    }
  }
  return snapshot;
}

std::optional<ConnectorSnapshot> ConnectorProgress::timing_snapshot(std::uint32_t headers_elapsed_ms,
                                                                    Clock::time_point now) {
  auto snapshot = read(now);
  if (!snapshot) return std::nullopt;
  const bool multiple = snapshot->phase == ConnectorPhase::Multiple && snapshot->attempts >= 2 &&
                        snapshot->attempts <= kMaxAttempts;
  // A connection that took 120 ms does not fit headers timed at 100 ms, so such a pair gives no
  // snapshot.
  const bool connected_in_time = snapshot->phase == ConnectorPhase::Connected && snapshot->attempts == 1 &&
                                 snapshot->elapsed_ms && *snapshot->elapsed_ms <= headers_elapsed_ms;
  if (!multiple && !connected_in_time) return std::nullopt;
  return snapshot;
}

// attempt_started stands left of || so that it runs, and counts, even when tracked_ is already
// true.
void ConnectorProgressHooks::connection_started() { tracked_ = progress_->attempt_started() || tracked_; }

void ConnectorProgressHooks::tcp_attempt() {
  if (tracked_ && progress_->tcp_requested()) progress_->tcp_attempt_observed();
}

void ConnectorProgressHooks::tcp_connected() {
  if (tracked_ && progress_->tcp_requested()) progress_->tcp_connected_observed();
}

void ConnectorProgressHooks::tcp_observation_unavailable() { progress_->tcp_observation_unavailable(); }

void ConnectorProgressHooks::connection_ready() {
  if (tracked_) progress_->first_attempt_ended(true);
}

void ConnectorProgressHooks::connection_failed() {
  if (tracked_) progress_->first_attempt_ended(false);
}

}  // namespace vaxo
