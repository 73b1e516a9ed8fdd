// Terminals opened while descriptors run short. With fewer free than the
// program's reserve, a session is refused with a clear text before anything
// opens. Without the reserve's check, with room for only 0, 1, 2, ... more,
// every step of a session's creation meets the limit in turn. Each creation
// either opens a working session or fails with a clear error, and then nothing
// is left: no session in the table, no update slot held, no terminal master or
// other descriptor open. The next session works.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/terminals/pty_commands.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "bridge/terminals/terminal_texts.hpp"
#include "bridge/update_gate.hpp"
#include "platform/descriptor_limit.hpp"
#include "fixtures/faults.hpp"
#include "fixtures/terminal_fixture.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using testing_pty::eventually;
using testing_pty::open_pty_masters;
using testing_pty::RecordingChannel;

TEST(PtyDescriptorExhaustion, EveryCreationEndsCleanlyAndTheNextSessionWorks) {
  PtyManager manager;
  PtyCreateOptions options;
  options.descriptor_reserve = 0;  // every step meets the limit itself
  auto table_size = [&] { return manager.lock()->sessions->lock()->size(); };
  auto slots = [] { return desktop_update_gate().snapshot().active_operations; };
  auto open_session = [&](const std::string& id, const std::shared_ptr<RecordingChannel>& channel) {
    return run_approved_pty_create(manager, {{"type", "pty_create"}, {"sessionId", id}, {"command", "echo fine"}},
                                   channel, options);
  };
  // One session first, so that whatever is set up once per process (and the
  // sanitizers' caches, which need descriptors of their own to fill) is there
  // before descriptors run out.
  auto warm_up = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(open_session("warm-up", warm_up).ok());
  ASSERT_TRUE(warm_up->wait_exit().has_value());
  ASSERT_TRUE(eventually([&] { return table_size() == 0; }));
  const std::size_t descriptors = test::open_descriptor_count();

  int failed = 0;
  for (std::size_t spare = 0; spare <= 12; ++spare) {
    SCOPED_TRACE("room for " + std::to_string(spare) + " descriptors");
    const std::string id = "limited-" + std::to_string(spare);
    auto channel = std::make_shared<RecordingChannel>();
    Result<Json> created = err("");
    {
      test::DescriptorLimit limit(spare);
      created = open_session(id, channel);
    }
    if (created.ok()) {
      auto notice = channel->wait_exit();
      ASSERT_TRUE(notice.has_value()) << "a session that opened never ended";
    } else {
      ++failed;
      EXPECT_FALSE(created.error().empty());
    }
    EXPECT_TRUE(eventually([&] { return table_size() == 0; })) << created.error();
    EXPECT_TRUE(eventually([] { return open_pty_masters() == 0; }));
    EXPECT_EQ(slots(), 0u);
    EXPECT_TRUE(test::wait_for_descriptor_count(descriptors, 5s))
        << test::open_descriptor_count() << " descriptors open, " << descriptors << " before:\n"
        << test::describe_open_descriptors();
  }
  EXPECT_GT(failed, 0) << "the limit never bit";

  auto channel = std::make_shared<RecordingChannel>();
  auto created = open_session("after", channel);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_TRUE(channel->wait_exit().has_value());
  EXPECT_NE(channel->output().find("fine"), std::string::npos);
}

// Sessions hold their descriptors: opening them one after another under a
// limit, the first refusal comes with the reserve's text while the reserve is
// still free, and once a session has ended a new one opens again.
TEST(PtyDescriptorExhaustion, SessionsAreRefusedAtTheReserveAndOpenAgainOnceOneEnds) {
  PtyManager manager;
  auto open_session = [&](const std::string& id, const std::shared_ptr<RecordingChannel>& channel) {
    return run_approved_pty_create(manager, {{"type", "pty_create"}, {"sessionId", id}, {"command", "cat"}}, channel);
  };
  auto warm_up = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(open_session("warm-up", warm_up).ok());
  ASSERT_TRUE(kill_pty_session(manager, "warm-up").ok());
  ASSERT_TRUE(warm_up->wait_exit().has_value());

  test::DescriptorLimit limit(kDescriptorReserve + 40);
  std::vector<std::shared_ptr<RecordingChannel>> open;
  Result<Json> refused = err("");
  for (int i = 0; i < 20; ++i) {
    auto channel = std::make_shared<RecordingChannel>();
    refused = open_session("held-" + std::to_string(i), channel);
    if (!refused) break;
    open.push_back(channel);
  }
  ASSERT_FALSE(refused.ok()) << "20 sessions opened within room for " << kDescriptorReserve + 40;
  EXPECT_EQ(refused.error(), terminal_texts::kDescriptorsShort);
  EXPECT_FALSE(open.empty());
  EXPECT_GE(free_descriptor_count(), kDescriptorReserve - 32) << "a session opened past the reserve";
  EXPECT_EQ(desktop_update_gate().snapshot().active_operations, open.size());

  ASSERT_TRUE(kill_pty_session(manager, "held-0").ok());
  ASSERT_TRUE(open.front()->wait_exit().has_value());
  ASSERT_TRUE(eventually([] { return free_descriptor_count() >= kDescriptorReserve; }));
  auto again = std::make_shared<RecordingChannel>();
  ASSERT_TRUE(open_session("again", again).ok());
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_TRUE(kill_pty_session(manager, "held-" + std::to_string(i)).ok());
  EXPECT_TRUE(kill_pty_session(manager, "again").ok());
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_TRUE(open[i]->wait_exit().has_value());
  EXPECT_TRUE(again->wait_exit().has_value());
}

}  // namespace
}  // namespace vaxo
