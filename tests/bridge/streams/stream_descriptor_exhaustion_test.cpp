// Streamed commands started while descriptors run short. With fewer free than
// the program's reserve, a command is refused with a clear text before
// anything starts. Without the reserve's check, with room for only 0, 1, 2,
// ... more, every step of the start meets the limit in turn. Either way each
// call ends with an answer (an exit or a clear error), and nothing is left
// behind: the update slot is free, the command is no longer running, every
// descriptor is closed, and the next command runs normally.

#include <gtest/gtest.h>

#include <string>

#include "fixtures/faults.hpp"
#include "fixtures/stream_command_fixture.hpp"

namespace vaxo::test {
namespace {

using DescriptorExhaustion = StreamCommandTest;

TEST_F(DescriptorExhaustion, EveryStartEndsCleanlyAndTheNextCommandRuns) {
  env.descriptor_reserve = 0;  // every step meets the limit itself
  // One command first, so that whatever is set up once per process (and the
  // sanitizers' caches, which need descriptors of their own to fill) is there
  // before descriptors run out.
  ASSERT_EQ(run(command("warm-up", "echo fine")).second.back(), exit_event(0));
  const std::size_t descriptors = open_descriptor_count();
  int failed = 0;
  for (std::size_t spare = 0; spare <= 16; ++spare) {
    SCOPED_TRACE("room for " + std::to_string(spare) + " descriptors");
    const std::string id = "limited-" + std::to_string(spare);
    Answer answer;
    std::vector<Json> events;
    {
      DescriptorLimit limit(spare);
      std::tie(answer, events) = run(command(id, "echo ok"));
    }
    const Json last = events.empty() ? Json() : events.back();
    if (last != exit_event(0)) {
      ++failed;
      // A clear error: an error event with a message, or a rejected call with its text.
      const bool error_event = last.is_object() && last.value("type", "") == "error" && !last.value("message", "").empty();
      const bool rejected = !answer.ok && answer.value.is_string() && !answer.value.get<std::string>().empty();
      EXPECT_TRUE(error_event || rejected) << last.dump() << " / " << answer.value.dump();
    }
    EXPECT_EQ(gate->snapshot().active_operations, 0u);
    EXPECT_FALSE(lifecycle->is_running(id));
    EXPECT_TRUE(wait_for_descriptor_count(descriptors, 5s))
        << open_descriptor_count() << " descriptors open, " << descriptors << " before:\n"
        << describe_open_descriptors();
  }
  EXPECT_GT(failed, 0) << "the limit never bit";
  auto [answer, events] = run(command("after", "echo fine"));
  EXPECT_TRUE(answer.ok);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), exit_event(0));
}

TEST_F(DescriptorExhaustion, ACommandIsRefusedWhileFewerThanTheReserveAreFree) {
  ASSERT_EQ(run(command("warm-up", "echo fine")).second.back(), exit_event(0));
  const std::size_t descriptors = open_descriptor_count();
  struct Case {
    std::size_t spare;
    bool starts;
  };
  // Room for the reserve and what a command itself holds: it runs.
  for (const Case& c : {Case{kDescriptorReserve - 1, false}, Case{kDescriptorReserve + 32, true}}) {
    SCOPED_TRACE("room for " + std::to_string(c.spare) + " descriptors");
    activity.clear();
    Answer answer;
    std::vector<Json> events;
    {
      DescriptorLimit limit(c.spare);
      std::tie(answer, events) = run(command("limited", "echo ok"));
    }
    if (c.starts) {
      EXPECT_TRUE(answer.ok) << answer.value.dump();
      EXPECT_EQ(events, (std::vector<Json>{Json{{"type", "stdout"}, {"data", "ok\n"}}, exit_event(0)}));
    } else {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, Json(kStreamDescriptorsShortText));
      EXPECT_EQ(events, std::vector<Json>{});
    }
    EXPECT_EQ(activity_seen(), (std::vector<AgentActivity>{AgentActivity::Started, AgentActivity::Ended}));
    EXPECT_EQ(gate->snapshot().active_operations, 0u);
    EXPECT_FALSE(lifecycle->is_running("limited"));
    EXPECT_TRUE(wait_for_descriptor_count(descriptors, 5s)) << describe_open_descriptors();
  }
}

}  // namespace
}  // namespace vaxo::test
