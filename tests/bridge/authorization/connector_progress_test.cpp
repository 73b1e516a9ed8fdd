// Connection progress: snapshots for the connector record and the timing
// record, TCP progress rules, the attempt cap, and the unreliable mark.
#include <gtest/gtest.h>

#include "bridge/authorization/authorization_send_diagnostics.hpp"
#include "bridge/authorization/connector_progress.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using Clock = ConnectorProgress::Clock;

// Turns a missing snapshot into plain text, so a comparison reports it as a mismatch instead of
// reading an empty optional.
std::string record(const std::optional<ConnectorSnapshot>& s) { return s ? connector_record_json(*s) : "unavailable"; }

// One scripted event. The offset counts from the test's base time and matters only for starts and
// ends, since the TCP calls take no time argument.
struct Step {
  enum Kind { Start, EndOk, EndFail, TcpAttempt, TcpConnected, TcpUnavailable } kind;
  std::chrono::milliseconds at;
};

// Version 2, with tcpProgress, needs a single attempt, TCP observation that was requested and
// stayed available, and marks that fit together. A connection without TCP marks, or an established
// mark without an attempt, contradicts itself, so the record falls back to version 1 and leaves
// the member out.
TEST(ConnectorProgress, DiagnosticSnapshots) {
  struct Case {
    const char* name;
    bool tcp;
    std::vector<Step> steps;
    // While an attempt is pending, elapsedMs runs up to this moment; once it has ended, the end
    // time counts. The connected case is read at 8000 ms and still reports 5.
    std::chrono::milliseconds snapshot_at;
    const char* expected;
  };
  // The limits are covered at the end of the table: nine starts report 8 attempts, 61000 ms
  // reports 60000, and an end at 5 ms after a start at 10 ms reports 0 rather than a negative
  // time. With more than one attempt elapsedMs is null, and a second end does not replace the
  // first, so a failure at 4 ms stays failed.
  const Case cases[] = {
      {"nothing yet", true, {}, 0ms, R"({"version":1,"phase":"not_started","attempts":0,"elapsedMs":null})"},
      {"pending, no TCP seen", true, {{Step::Start, 0ms}}, 150ms,
       R"({"version":2,"phase":"pending","attempts":1,"elapsedMs":150,"tcpProgress":"no_tcp_attempt_observed"})"},
      {"resolution failed", true, {{Step::Start, 0ms}, {Step::EndFail, 40ms}}, 900ms,
       R"({"version":2,"phase":"failed","attempts":1,"elapsedMs":40,"tcpProgress":"no_tcp_attempt_observed"})"},
      {"TCP refused", true, {{Step::Start, 0ms}, {Step::TcpAttempt, 1ms}, {Step::EndFail, 3ms}}, 5ms,
       R"({"version":2,"phase":"failed","attempts":1,"elapsedMs":3,"tcpProgress":"tcp_attempt_observed"})"},
      {"TLS failed after TCP", true,
       {{Step::Start, 0ms}, {Step::TcpAttempt, 1ms}, {Step::TcpConnected, 2ms}, {Step::EndFail, 9ms}}, 10ms,
       R"({"version":2,"phase":"failed","attempts":1,"elapsedMs":9,"tcpProgress":"tcp_connected"})"},
      {"connected", true,
       {{Step::Start, 0ms}, {Step::TcpAttempt, 1ms}, {Step::TcpConnected, 2ms}, {Step::EndOk, 5ms}}, 8000ms,
       R"({"version":2,"phase":"connected","attempts":1,"elapsedMs":5,"tcpProgress":"tcp_connected"})"},
      {"connected without TCP marks", true, {{Step::Start, 0ms}, {Step::EndOk, 5ms}}, 6ms,
       R"({"version":1,"phase":"connected","attempts":1,"elapsedMs":5})"},
      {"established without attempt", true, {{Step::Start, 0ms}, {Step::TcpConnected, 1ms}, {Step::EndFail, 2ms}}, 3ms,
       R"({"version":1,"phase":"failed","attempts":1,"elapsedMs":2})"},
      {"TCP observation unavailable", true, {{Step::Start, 0ms}, {Step::TcpUnavailable, 0ms}, {Step::EndFail, 2ms}}, 3ms,
       R"({"version":1,"phase":"failed","attempts":1,"elapsedMs":2})"},
      {"TCP not requested", false, {{Step::Start, 0ms}, {Step::TcpAttempt, 1ms}, {Step::EndFail, 2ms}}, 3ms,
       R"({"version":1,"phase":"failed","attempts":1,"elapsedMs":2})"},
      {"two attempts", true, {{Step::Start, 0ms}, {Step::TcpAttempt, 1ms}, {Step::EndFail, 2ms}, {Step::Start, 3ms}}, 4ms,
       R"({"version":1,"phase":"multiple","attempts":2,"elapsedMs":null})"},
      {"nine attempts stay at eight", false,
       {{Step::Start, 0ms}, {Step::Start, 1ms}, {Step::Start, 2ms}, {Step::Start, 3ms}, {Step::Start, 4ms},
        {Step::Start, 5ms}, {Step::Start, 6ms}, {Step::Start, 7ms}, {Step::Start, 8ms}},
       9ms, R"({"version":1,"phase":"multiple","attempts":8,"elapsedMs":null})"},
      {"pending past the cap", false, {{Step::Start, 0ms}}, 61000ms,
       R"({"version":1,"phase":"pending","attempts":1,"elapsedMs":60000})"},
      {"end before start", false, {{Step::Start, 10ms}, {Step::EndOk, 5ms}}, 20ms,
       R"({"version":1,"phase":"connected","attempts":1,"elapsedMs":0})"},
      {"second end ignored", false, {{Step::Start, 0ms}, {Step::EndFail, 4ms}, {Step::EndOk, 9ms}}, 20ms,
       R"({"version":1,"phase":"failed","attempts":1,"elapsedMs":4})"},
  };
  // Every time passed in is this base plus an offset, so the results depend on differences only
  // and the test needs no sleeping.
  const auto t0 = Clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object per case, because attempts and TCP marks accumulate in it.
    ConnectorProgress p(c.tcp);
    for (const auto& s : c.steps) {
      switch (s.kind) {
        case Step::Start: p.attempt_started(t0 + s.at); break;
        case Step::EndOk: p.first_attempt_ended(true, t0 + s.at); break;
        case Step::EndFail: p.first_attempt_ended(false, t0 + s.at); break;
        case Step::TcpAttempt: p.tcp_attempt_observed(); break;
        case Step::TcpConnected: p.tcp_connected_observed(); break;
        case Step::TcpUnavailable: p.tcp_observation_unavailable(); break;
      }
    }
    EXPECT_EQ(record(p.diagnostic_snapshot(t0 + c.snapshot_at)), c.expected);
  }
}

// The first argument of timing_snapshot is a limit in milliseconds that the connection time is
// held against. Only a finished connection within that limit, or several attempts, yields a
// record.
TEST(ConnectorProgress, TimingSnapshotOnlyForAConnectionMadeBeforeTheHeaders) {
  const auto t0 = Clock::now();
  ConnectorProgress connected(true);
  connected.attempt_started(t0);
  connected.tcp_attempt_observed();
  connected.tcp_connected_observed();
  connected.first_attempt_ended(true, t0 + 40ms);
  // The limit is inclusive: 40 ms passes a limit of 40 and fails 39. The record is version 1 even
  // though this object holds complete TCP marks, unlike the diagnostic snapshot.
  EXPECT_EQ(record(connected.timing_snapshot(40, t0 + 50ms)),
            R"({"version":1,"phase":"connected","attempts":1,"elapsedMs":40})");
  EXPECT_FALSE(connected.timing_snapshot(39, t0 + 50ms).has_value());

  // Several attempts have no single elapsed time to compare, so even a limit of 0 gives a record.
  ConnectorProgress multiple(false);
  multiple.attempt_started(t0);
  multiple.attempt_started(t0 + 1ms);
  EXPECT_EQ(record(multiple.timing_snapshot(0, t0 + 2ms)),
            R"({"version":1,"phase":"multiple","attempts":2,"elapsedMs":null})");

  // Pending, failed and never started all give nothing. The limit of 60000 is as large as the
  // elapsed cap, so the phase is the reason for the refusal, not the time.
  ConnectorProgress pending(false);
  pending.attempt_started(t0);
  EXPECT_FALSE(pending.timing_snapshot(60000, t0 + 1ms).has_value());
  ConnectorProgress failed(false);
  failed.attempt_started(t0);
  failed.first_attempt_ended(false, t0 + 1ms);
  EXPECT_FALSE(failed.timing_snapshot(60000, t0 + 2ms).has_value());
  ConnectorProgress none(false);
  EXPECT_FALSE(none.timing_snapshot(60000).has_value());
}

// Recording gives up when the lock is taken instead of waiting. An event lost that way would make
// later counts wrong, so the object then stops giving snapshots altogether.
TEST(ConnectorProgress, ContendedLockMakesItUnreliableForGood) {
  ConnectorProgress p(true);
  {
    // Must stay a named variable: the lock is held until the end of this block, and a temporary
    // would let go of it at once.
    auto held = p.hold_for_test();
    EXPECT_FALSE(p.attempt_started());  // not counted, not tracked
    EXPECT_FALSE(p.diagnostic_snapshot().has_value());
  }
  // The lock is free again here, so the missing snapshot comes from the lasting mark and not from
  // contention.
  EXPECT_FALSE(p.diagnostic_snapshot().has_value());
  EXPECT_FALSE(p.timing_snapshot(60000).has_value());
}

// The hooks forward connection events to the shared progress object, which the test reads
// afterwards through its own pointer.
TEST(ConnectorProgress, HooksTrackOnlyTheFirstConnection) {
  auto p = std::make_shared<ConnectorProgress>(true);
  ConnectorProgressHooks hooks(p);
  hooks.connection_started();
  hooks.tcp_attempt();
  hooks.tcp_connected();
  hooks.connection_failed();
  auto s = p->diagnostic_snapshot();
  ASSERT_TRUE(s.has_value());
  // Single fields are checked instead of the whole record, because the hooks use the real clock
  // and elapsedMs would vary between runs.
  EXPECT_EQ(s->phase, ConnectorPhase::Failed);
  EXPECT_EQ(s->tcp_progress, TcpProgress::TcpConnected);

  // Without a started connection nothing is tracked.
  auto q = std::make_shared<ConnectorProgress>(true);
  // Events that arrive before connection_started are dropped, so the record still says
  // not_started. The full text can be compared here because elapsedMs is null.
  ConnectorProgressHooks idle(q);
  idle.tcp_attempt();
  idle.connection_ready();
  EXPECT_EQ(record(q->diagnostic_snapshot()), R"({"version":1,"phase":"not_started","attempts":0,"elapsedMs":null})");
}

TEST(CappedElapsed, WholeMillisecondsCapped) {
  // Fractions are cut off, not rounded: 1999 microseconds give 1.
  EXPECT_EQ(capped_elapsed_ms(1999us), 1u);
  EXPECT_EQ(capped_elapsed_ms(-5ms), 0u);
  EXPECT_EQ(capped_elapsed_ms(60001ms), 60000u);
  // A hundred years is 3153600000000 ms, too large for 32 bits, so the cap has to apply before any
  // narrowing.
  EXPECT_EQ(capped_elapsed_ms(std::chrono::hours(24 * 365 * 100)), 60000u);
}

}  // namespace
}  // namespace vaxo
