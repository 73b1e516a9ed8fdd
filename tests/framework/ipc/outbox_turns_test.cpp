// Which message goes next when many sources have something queued: a message
// waits only behind what it must follow, and long answers take turns a few at
// a time. Platform-free: the test takes the batches by hand.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/ipc/outbox.hpp"
#include "support/json.hpp"

namespace vaxo {
namespace {

// An outbox that delivers through the extension (batches are plain JSON).
std::shared_ptr<Outbox> extension_outbox(const ChannelLimits& limits) {
  auto o = std::make_shared<Outbox>(limits, [] {}, "tok0", true);
  o->post_hello("ab", true);
  return o;
}

// The messages of the next batch, which is done at once; absent when none is due.
std::optional<std::vector<Json>> next_batch(Outbox& outbox) {
  auto batch = outbox.take_script();
  if (!batch) return std::nullopt;
  outbox.script_done(batch->seq);
  auto parsed = parse_json(batch->text);
  EXPECT_TRUE(parsed);
  if (!parsed) return std::vector<Json>{};
  return (*parsed)["m"].get<std::vector<Json>>();
}

// An outbox that cuts answers into pieces of 100 bytes and lets two long
// answers take turns at once, and an answer of `pieces` such pieces.
std::shared_ptr<Outbox> pieced_outbox() {
  ChannelLimits limits;
  limits.max_reply_piece_bytes = 100;
  limits.max_long_answers_at_once = 2;
  return extension_outbox(limits);
}
std::string pieced_answer(std::size_t pieces) { return dump_json(Json(std::string(pieces * 100 - 20, 'x'))); }

bool holds_answer(const std::vector<Json>& batch, std::uint64_t call) {
  for (const Json& m : batch)
    if (m[0] == 0 && m[1] == call) return true;
  return false;
}

// A channel with 2 MiB of another command's output queued (the most it may
// hold) does not hold back an answer to a call it was not handed; the call it
// was handed is answered only after all of it.
TEST(OutboxTurns, AnAnswerWaitsOnlyForItsOwnCallsChannels) {
  struct Case {
    const char* name;
    bool channel_handed_to_call;
    bool answered_in_first_batch;
  } cases[] = {
      {"another command's output", false, true},
      {"its own command's output", true, false},
  };
  for (const Case& c : cases) {
    auto outbox = extension_outbox(ChannelLimits{});
    const auto g = outbox->current().number;
    ChannelRef flood = outbox->channel(g, 1, c.channel_handed_to_call ? std::optional<std::uint64_t>(7) : 3);
    const std::string message = dump_json(Json{{"data", std::string(4000, 'a')}});
    std::thread([&] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(flood->send(message));
    }).join();
    ASSERT_GT(outbox->queued_bytes(), 1900000u);
    outbox->post_reply(g, 7, true, "\"pong\"");

    std::vector<std::vector<Json>> batches;
    while (auto batch = next_batch(*outbox)) batches.push_back(std::move(*batch));
    ASSERT_GT(batches.size(), 4u) << c.name;
    EXPECT_EQ(holds_answer(batches.front(), 7), c.answered_in_first_batch) << c.name;
    if (!c.channel_handed_to_call) continue;
    // After the channel's last message.
    const std::vector<Json>& last = batches.back();
    ASSERT_TRUE(holds_answer(last, 7)) << c.name;
    EXPECT_EQ(last.back()[0], 0);
  }
}

// Long answers (here 20 or 2 pieces of 100 bytes) take turns two at a time,
// those with the least left to send first: each completes and frees its text
// early, and a short one posted later does not wait for the long ones.
TEST(OutboxTurns, LongAnswersTakeTurnsAFewAtATimeTheShortestFirst) {
  auto outbox = pieced_outbox();
  const auto g = outbox->current().number;
  for (std::uint64_t call = 1; call <= 4; ++call) outbox->post_reply(g, call, true, pieced_answer(20));

  std::map<std::uint64_t, std::size_t> first_piece, done;  // batch numbers
  std::map<std::uint64_t, std::string> joined;
  for (std::size_t n = 0;; ++n) {
    if (n == 3) outbox->post_reply(g, 5, true, pieced_answer(2));
    auto batch = next_batch(*outbox);
    if (!batch) break;
    for (const Json& m : *batch) {
      const auto call = m[1].get<std::uint64_t>();
      first_piece.emplace(call, n);
      joined[call] += m[2].get<std::string>();
      if (m[0] == 5) done[call] = n;
    }
  }
  ASSERT_EQ(done.size(), 5u);
  for (std::uint64_t call = 1; call <= 5; ++call) {
    auto whole = parse_json(joined[call]);
    ASSERT_TRUE(whole) << call;
    EXPECT_EQ((*whole)[1], call);
    EXPECT_EQ((*whole)[3], Json::parse(pieced_answer(call == 5 ? 2 : 20)));
  }
  // The short one completes within two of its turns.
  EXPECT_LE(done[5], 3u + 3u);
  EXPECT_LT(done[5], done[1]);
  // Two at a time, in the order they were posted, and apart: the page reads
  // each answer as it completes.
  EXPECT_GE(done[2], done[1] + 5);
  EXPECT_LT(done[1], first_piece[3]);
  EXPECT_LT(done[2], first_piece[4]);
  EXPECT_LT(done[3], done[4]);
  EXPECT_EQ(outbox->queued_bytes(), 0u);
}

// Shorter answers posted one after another never hold a long one back for
// good: the oldest always has one of the turns.
TEST(OutboxTurns, ALongAnswerCompletesWhileShorterOnesKeepComing) {
  auto outbox = pieced_outbox();
  const auto g = outbox->current().number;
  outbox->post_reply(g, 1, true, pieced_answer(20));
  std::optional<std::size_t> long_done;
  for (std::size_t n = 0; n < 200 && !long_done; ++n) {
    outbox->post_reply(g, 100 + n, true, pieced_answer(2));
    auto batch = next_batch(*outbox);
    ASSERT_TRUE(batch);
    for (const Json& m : *batch) {
      if (m[0] == 5 && m[1] == 1) long_done = n;
    }
  }
  ASSERT_TRUE(long_done) << "the long answer never completed";
  // Its 20 pieces go at least every third batch.
  EXPECT_LE(*long_done, 3u * 20u);
}

}  // namespace
}  // namespace vaxo
