#pragma once
// How the connection attempts of one authorization request went: counted and
// timed as the HTTP client makes them, so that a failed exchange can tell
// whether a connection was ever attempted, how long the first attempt took and
// how it ended, and (when asked) whether TCP got as far as connecting.
//
// Nothing here may hold up the connection: the guarded fields are only ever
// try-locked, and an access that finds the lock taken marks the record
// unreliable (no snapshot is given for the call) instead of waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "bridge/authorization/http_exchange.hpp"

namespace vaxo {

enum class ConnectorPhase { NotStarted, Pending, Connected, Failed, Multiple };
enum class TcpProgress { NoTcpAttemptObserved, TcpAttemptObserved, TcpConnected };

std::string_view connector_phase_name(ConnectorPhase phase);
std::string_view tcp_progress_name(TcpProgress progress);

inline constexpr std::uint32_t kMaxDiagnosticElapsedMs = 60000;

// Whole milliseconds of a duration, capped at 60000 (negative gives 0).
std::uint32_t capped_elapsed_ms(std::chrono::steady_clock::duration d);

struct ConnectorSnapshot {
  ConnectorPhase phase = ConnectorPhase::NotStarted;
  std::uint8_t attempts = 0;
  std::optional<std::uint32_t> elapsed_ms;  // one attempt only
  std::optional<TcpProgress> tcp_progress;
  std::uint8_t version() const { return tcp_progress ? 2 : 1; }
  bool operator==(const ConnectorSnapshot&) const = default;
};

class ConnectorProgress {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uint8_t kMaxAttempts = 8;

  explicit ConnectorProgress(bool tcp_requested) : tcp_requested_(tcp_requested) {}

  // A connection attempt begins. True when it is the first one, the one whose
  // end is recorded.
  bool attempt_started(Clock::time_point now = Clock::now());
  // The first attempt ended with (true) or without (false) a connection.
  // Later calls change nothing.
  void first_attempt_ended(bool connected, Clock::time_point now = Clock::now());
  // TCP observation of the first attempt (atomic; no lock).
  void tcp_attempt_observed();
  void tcp_connected_observed();
  void tcp_observation_unavailable();

  bool tcp_requested() const { return tcp_requested_; }

  // The snapshot without TCP progress, or none when the record is unreliable.
  std::optional<ConnectorSnapshot> read(Clock::time_point now = Clock::now());
  // For the connector record after a transport failure.
  std::optional<ConnectorSnapshot> diagnostic_snapshot(Clock::time_point now = Clock::now());
  // For the response-read timing record, taken when the headers arrived.
  std::optional<ConnectorSnapshot> timing_snapshot(std::uint32_t headers_elapsed_ms,
                                                   Clock::time_point now = Clock::now());

  // Holds the lock as another party would (tests of the unreliable path).
  std::unique_lock<std::mutex> hold_for_test() { return std::unique_lock(lock_); }

 private:
  std::mutex lock_;
  std::optional<Clock::time_point> first_attempt_start_;  // guarded by lock_
  std::optional<Clock::time_point> attempt_end_;          // guarded by lock_
  bool attempt_connected_ = false;                         // guarded by lock_
  std::uint8_t attempts_ = 0;                              // guarded by lock_
  std::atomic<bool> unreliable_{false};
  const bool tcp_requested_;
  std::atomic<std::uint8_t> tcp_state_{0};  // bit 0: TCP attempt; bit 1: TCP connected
  std::atomic<bool> tcp_unavailable_{false};
};

// Feeds a ConnectorProgress from the HTTP exchange's connection hooks: one
// exchange makes one connection, which is the first (tracked) attempt.
class ConnectorProgressHooks : public HttpExchangeHooks {
 public:
  explicit ConnectorProgressHooks(std::shared_ptr<ConnectorProgress> progress) : progress_(std::move(progress)) {}
  void connection_started() override;
  void tcp_attempt() override;
  void tcp_connected() override;
  void connection_ready() override;
  void connection_failed() override;
  void tcp_observation_unavailable() override;

 private:
  std::shared_ptr<ConnectorProgress> progress_;
  bool tracked_ = false;
};

}  // namespace vaxo
