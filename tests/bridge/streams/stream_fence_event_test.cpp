/*
 * Pins the exact JSON that fences, refused commands and stream events turn into. The fence tests
 * build a StreamFence and a set of flags, run them through the rejection or refusal functions, and
 * compare the dumped string byte for byte, so key order counts as well as content. The refusal
 * test takes its fence from a StreamLifecycle, first while it holds none and then after one is
 * recorded. The event tests check a table of fixed encodings, then push random text through the
 * encoder and a parser to show that it comes back unchanged.
 */
#include <gtest/gtest.h>

#include <random>

#include "bridge/streams/stream_event.hpp"
#include "bridge/streams/stream_fence.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "support/json.hpp"

namespace vaxo {
namespace {

// The chained assignment switches on eight members. Rows described as using every flag depend on
// it, so a new flag has to join the chain or those rows run with it off.
StreamFenceFlags all_flags() {
  StreamFenceFlags f;
  f.include_origin = f.include_cleanup = f.include_windows_taskkill = f.include_windows_taskkill_root_report =
      f.include_cancel_wait_owner_phase = f.include_stop_request_source = f.include_darwin_stop =
          f.include_windows_leader_wait = true;
  return f;
}

StreamFenceFlags origin_only() {
  StreamFenceFlags f;
  f.include_origin = true;
  return f;
}

// A key and value without braces. Expected objects open with "{", add this, then either continue
// from a comma or close.
const std::string kMessage = R"("message":"Desktop could not confirm an earlier command stopped. New commands are blocked for this session. Close and reopen Desktop before running more commands.")";

TEST(StreamFence, FenceTextIs151Characters) { EXPECT_EQ(kStreamFenceText.size(), 151u); }

TEST(StreamFence, RejectionObjectTable) {
  using F = FenceOrigin;
  // The fence initialisers are positional: origin, stop reason, leader handle state, cleanup
  // failure, owner phase. A change in the member order of StreamFence has to be carried into the
  // rows.
  struct Case {
    const char* name;
    StreamFence fence;
    StreamFenceFlags flags;
    std::string json;
  } cases[] = {
      {"time-out, leader wait timed out, every flag",
       {F::OwnerTimeout, std::nullopt, LeaderHandleState::Unsignaled, CleanupFailure::LeaderWaitTimedOut, std::nullopt},
       all_flags(),
       "{" + kMessage +
           R"(,"streamFence":{"origin":"owner_timeout","version":1},)"
           R"("streamFenceCleanup":{"failure":"leader_wait_timed_out","version":1},)"
           R"("streamFenceWindowsLeaderWait":{"state":"unsignaled","version":1}})"},
      {"time-out, origin flag only",
       {F::OwnerTimeout, std::nullopt, LeaderHandleState::Unsignaled, CleanupFailure::LeaderWaitTimedOut, std::nullopt},
       origin_only(),
       "{" + kMessage + R"(,"streamFence":{"origin":"owner_timeout","version":1}})"},
      {"time-out with tree unconfirmed: no leader-wait record",
       {F::OwnerTimeout, std::nullopt, LeaderHandleState::Signaled, CleanupFailure::TreeAndLeaderWaitTimedOut,
        std::nullopt},
       all_flags(),
       "{" + kMessage +
           R"(,"streamFence":{"origin":"owner_timeout","version":1},)"
           R"("streamFenceCleanup":{"failure":"tree_and_leader_wait_timed_out","version":1}})"},
      {"leader-wait record only on the time-out path",
       {F::OwnerStopRequested, StopReason::CancelIpc, LeaderHandleState::Signaled,
        CleanupFailure::LeaderWaitTimedOut, std::nullopt},
       all_flags(),
       "{" + kMessage +
           R"(,"streamFence":{"origin":"owner_stop_requested","version":1},)"
           R"("streamFenceCleanup":{"failure":"leader_wait_timed_out","version":1}})"},
      {"stop request: the accepted flags add nothing",
       {F::OwnerStopRequested, StopReason::DocumentInvalidation, std::nullopt, CleanupFailure::TreeUnconfirmed,
        std::nullopt},
       all_flags(),
       "{" + kMessage +
           R"(,"streamFence":{"origin":"owner_stop_requested","version":1},)"
           R"("streamFenceCleanup":{"failure":"tree_unconfirmed","version":1}})"},
      {"cancel wait time-out with its phase",
       {F::CancelWaitTimeout, std::nullopt, std::nullopt, std::nullopt, OwnerPhase::OwnerStreaming},
       all_flags(),
       "{" + kMessage +
           R"(,"streamFence":{"origin":"cancel_wait_timeout","version":1},)"
           R"("streamFenceCancelWaitOwnerPhase":{"phase":"owner_streaming","version":1}})"},
      {"cancel wait phase needs its flag",
       {F::CancelWaitTimeout, std::nullopt, std::nullopt, std::nullopt, OwnerPhase::Released},
       origin_only(),
       "{" + kMessage + R"(,"streamFence":{"origin":"cancel_wait_timeout","version":1}})"},
      {"outcome missing", StreamFence::with_origin(F::OwnerOutcomeMissing), all_flags(),
       "{" + kMessage + R"(,"streamFence":{"origin":"owner_outcome_missing","version":1}})"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
  // the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dump_json(stream_fence_rejection_object(c.fence, c.flags)), c.json);
  }
}

TEST(StreamFence, NamesOfEveryValue) {
  EXPECT_EQ(fence_origin_name(FenceOrigin::OwnerProcessError), "owner_process_error");
  EXPECT_EQ(fence_origin_name(FenceOrigin::OwnerDeliveryFailed), "owner_delivery_failed");
  // Listed in the numeric order of OwnerPhase, because the loop below casts the index to the enum:
  // index 1 must be OwnerStreaming, index 7 Released. Reordering the enumerators breaks this test
  // even if every name is still right.
  const char* phases[] = {"owner_pending", "owner_streaming", "stop_cleanup_tree_and_leader_pending",
                          "stop_cleanup_tree_pending", "stop_cleanup_leader_pending", "owner_cleanup",
                          "terminal_delivery", "released"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(owner_phase_name(static_cast<OwnerPhase>(i)), phases[i]);
  EXPECT_EQ(cleanup_failure_name(CleanupFailure::LeaderWaitFailed), "leader_wait_failed");
  EXPECT_EQ(cleanup_failure_name(CleanupFailure::TreeAndLeaderWaitFailed), "tree_and_leader_wait_failed");
  EXPECT_EQ(dump_json(stream_fence_windows_leader_wait_json(LeaderHandleState::HandleUnavailable)),
            R"({"state":"handle_unavailable","version":1})");
  EXPECT_EQ(dump_json(stream_fence_windows_leader_wait_json(LeaderHandleState::ProbeFailed)),
            R"({"state":"probe_failed","version":1})");
  EXPECT_EQ(stop_reason_name(StopReason::ApplicationExit), "application_exit");
}

// The first argument says whether the process tree was confirmed stopped, the second how the wait
// for the leader ended. Only true with Exited gives no failure. When both halves go wrong a
// combined value is expected, so neither fact hides the other.
TEST(StreamFence, CleanupFailureOfTheTwoHalves) {
  using L = LeaderWaitEnd;
  using C = CleanupFailure;
  EXPECT_EQ(cleanup_failure_of(true, L::Exited), std::nullopt);
  EXPECT_EQ(cleanup_failure_of(false, L::Exited), C::TreeUnconfirmed);
  EXPECT_EQ(cleanup_failure_of(true, L::TimedOut), C::LeaderWaitTimedOut);
  EXPECT_EQ(cleanup_failure_of(true, L::Failed), C::LeaderWaitFailed);
  EXPECT_EQ(cleanup_failure_of(false, L::TimedOut), C::TreeAndLeaderWaitTimedOut);
  EXPECT_EQ(cleanup_failure_of(false, L::Failed), C::TreeAndLeaderWaitFailed);
}

TEST(StreamFence, RefusalValueIsTheObjectOnlyForTheFenceTextWithAFenceAndTheFlag) {
  DesktopUpdateGate gate;
  StreamLifecycle lifecycle(gate);
  const std::string fence_text(kStreamFenceText);
  // Differs from the fence text in its last character alone, which catches a comparison that looks
  // only at the length.
  std::string same_length = fence_text;
  same_length.back() = '!';
  // The plain form is the text as a quoted JSON string, not an object.
  const std::string plain_fence = Json(fence_text).dump();

  // No fence recorded yet: plain text even with the flag.
  EXPECT_EQ(dump_json(stream_refusal_value(fence_text, all_flags(), lifecycle.fence())), plain_fence);

  // Recorded before the table runs, so every row below sees a fence and the outcome depends on the
  // text and flags alone. Hence ASSERT: without the fence the rows would prove nothing.
  ASSERT_TRUE(lifecycle.record_fence_if_none(StreamFence::with_origin(FenceOrigin::OwnerDeliveryFailed)));
  const std::string object =
      "{" + kMessage + R"(,"streamFence":{"origin":"owner_delivery_failed","version":1}})";
  // The first row meets all the conditions; each later row breaks one. The second drops the flag,
  // the others change the text, down to a single trailing space.
  const std::pair<std::pair<std::string, StreamFenceFlags>, std::string> cases[] = {
      {{fence_text, origin_only()}, object},
      {{fence_text, StreamFenceFlags{}}, plain_fence},
      {{std::string(kStreamAlreadyRunningText), all_flags()}, R"("Command is already running")"},
      {{same_length, all_flags()}, Json(same_length).dump()},
      {{fence_text + " ", all_flags()}, Json(fence_text + " ").dump()},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(dump_json(stream_refusal_value(input.first, input.second, lifecycle.fence())), expected) << input.first;
  }
}

TEST(StreamEvent, JsonTable) {
  // Exit codes arrive as unsigned 32-bit values and are written as signed ones: 0x80000000 becomes
  // -2147483648 and 0xFFFFFFFF becomes -1. Control characters below 0x20 are escaped, while 0x7F,
  // the slash and multi-byte UTF-8, U+2028 included, pass through as they are. A byte that is not
  // valid UTF-8 turns into U+FFFD, the bytes EF BF BD.
  const std::pair<StreamEvent, std::string> cases[] = {
      {StreamEvent::exit(0), R"({"type":"exit","exitCode":0})"},
      {StreamEvent::exit(130), R"({"type":"exit","exitCode":130})"},
      {StreamEvent::exit(stream_exit_code(0x80000000u)), R"({"type":"exit","exitCode":-2147483648})"},
      {StreamEvent::exit(stream_exit_code(0xFFFFFFFFu)), R"({"type":"exit","exitCode":-1})"},
      {StreamEvent::stdout_data("hi\n"), R"({"type":"stdout","data":"hi\n"})"},
      {StreamEvent::stderr_data(""), R"({"type":"stderr","data":""})"},
      {StreamEvent::stdout_data("q\"b\\s/\b\f\r\t\x01\x1f\x7f"),
       R"({"type":"stdout","data":"q\"b\\s/\b\f\r\t\u0001\u001f)" "\x7f" R"("})"},
      {StreamEvent::stdout_data("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8"),
       "{\"type\":\"stdout\",\"data\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x80\xA8\"}"},
      {StreamEvent::error("Command timed out after 30000ms"),
       R"({"type":"error","message":"Command timed out after 30000ms"})"},
      {StreamEvent::error("bad \xFF byte"), "{\"type\":\"error\",\"message\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& [event, json] : cases) EXPECT_EQ(stream_event_json(event), json);
}

// Whatever the text, the event parses back to exactly that text.
TEST(StreamEvent, TextsRoundTripThroughAJsonParser) {
  // The fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // Counts pieces, not bytes: up to 39 pieces of at most three bytes, so at most 117 bytes. Zero
    // gives the empty text.
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      switch (rng() % 4) {
        // Covers 0x00 to 0x1F. push_back keeps a NUL as an ordinary byte, where appending a C
        // string would stop at it.
        case 0: text.push_back(static_cast<char>(rng() % 0x20)); break;
        case 1: text += "\"\\"; break;
        // Appended as a whole three-byte character so the text stays valid UTF-8. A broken
        // sequence would come back as U+FFFD and the round trip could not hold.
        case 2: text += "\xE2\x82\xAC"; break;
        // The remainder is at most 0x5E, so this gives 0x20 to 0x7E, printable ASCII.
        default: text.push_back(static_cast<char>(0x20 + rng() % 0x5F));
      }
    }
    auto parsed = parse_json(stream_event_json(StreamEvent::stderr_data(text)));
    // Has to stop the test on failure, since the next lines dereference the parsed value.
    ASSERT_TRUE(parsed.ok());
    ASSERT_EQ(parsed->at("data"), text);
    ASSERT_EQ(parsed->at("type"), "stderr");
  }
}

}  // namespace
}  // namespace vaxo
