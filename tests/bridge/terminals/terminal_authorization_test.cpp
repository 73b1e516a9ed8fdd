// The authorized terminal commands ask the authorizer first: its refusal is
// the answer, unchanged, and only the approved operation (with its "type"
// checked) reaches the session table.

#include <gtest/gtest.h>

#include <memory>

#include "bridge/terminals/pty_commands.hpp"
#include "fixtures/terminal_fixture.hpp"

namespace vaxo {
namespace {

using testing_pty::RecordingChannel;

// Runs the create, input, resize and kill commands with a scripted authorizer and compares the
// text each one returns. The authorizer counts its calls, then refuses or returns a fixed
// operation, so what was approved can differ from the message that was sent. Refused and mistyped
// operations come first, all on one manager, so its empty session table afterwards shows that none
// got through. An approved create on that same manager then opens a session.
struct FakeAuthorizer {
  FakeAuthorizer() = default;
  explicit FakeAuthorizer(Json approved) : approve(std::move(approved)) {}

  std::optional<Json> approve;  // none: refuse
  int calls = 0;
  std::string last_id;

  // The callback captures this, so the FakeAuthorizer has to outlive every call made through it. A
  // refusal returns before the ping, so only an approval reports activity.
  OperationAuthorizer fn() {
    return [this](const CallingWindow&, std::string_view id, const Json&, const AgentActivitySink& activity,
                  const AuthorizationDiagnostics* diagnostics) -> Result<Json> {
      ++calls;
      last_id = std::string(id);
      EXPECT_EQ(diagnostics, nullptr);  // terminal commands never ask for diagnostics
      if (!approve) return err("Desktop operation was not authorized");
      if (activity) activity(AgentActivity::Ping);
      return *approve;
    };
  }
};

TEST(PtyAuthorization, RefusalAndTypeChecksComeFirst) {
  PtyManager manager;
  FixedCallingWindow window("main", "https://app.example");
  auto channel = std::make_shared<RecordingChannel>();
  const Json message = {{"type", "pty_create"}, {"sessionId", "a"}, {"command", "true"}};

  using Call = std::function<std::string(FakeAuthorizer&)>;
  // Reduces a result to one string, so that success, refusal and type errors of all four commands
  // fit one table.
  const auto text = [](const auto& r) { return r.ok() ? std::string("ok") : r.error(); };
  const struct {
    const char* name;
    Call call;
  } commands[] = {
      {"create",
       [&](FakeAuthorizer& a) {
         return text(execute_authorized_pty_create(manager, window, "id", message, channel, {}, a.fn()));
       }},
      {"input", [&](FakeAuthorizer& a) { return text(execute_authorized_pty_input(manager, window, "id", message, {}, a.fn())); }},
      {"resize",
       [&](FakeAuthorizer& a) { return text(execute_authorized_pty_resize(manager, window, "id", message, {}, a.fn())); }},
      {"kill", [&](FakeAuthorizer& a) { return text(execute_authorized_pty_kill(manager, window, "id", message, {}, a.fn())); }},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    FakeAuthorizer refusing;
    EXPECT_EQ(c.call(refusing), "Desktop operation was not authorized");
    EXPECT_EQ(refusing.calls, 1);
    EXPECT_EQ(refusing.last_id, "id");

    // The message sent carries the valid type "pty_create", so for create this error shows that
    // the type is read from the approved operation, not from the request.
    FakeAuthorizer untyped(Json{{"sessionId", "a"}});
    EXPECT_EQ(c.call(untyped), "Desktop operation type is missing");
    // Another command's type is refused, also for create.
    FakeAuthorizer wrong(Json{{"type", "pty_create_x"}, {"sessionId", "a"}});
    // For create, a comparison by prefix would let "pty_create_x" through; the whole type has to
    // match.
    EXPECT_EQ(c.call(wrong), "Desktop operation type is not allowed here");
  }
  // Has to be checked before the approving create below, which adds a session and sends to this
  // same channel.
  EXPECT_EQ(manager.lock()->sessions->lock()->size(), 0u);
  EXPECT_TRUE(channel->messages().empty());

  // An approved create opens the session; the approval's ping reaches the sink.
  FakeAuthorizer approving(message);
  int pings = 0;
  Result<Json> created = execute_authorized_pty_create(
      manager, window, "id", message, channel, [&](AgentActivity a) { pings += a == AgentActivity::Ping; },
      approving.fn());
  ASSERT_TRUE(created.ok()) << created.error();
  EXPECT_EQ(pings, 1);
  // The command is "true", which ends by itself, so the exit notice comes without a kill.
  ASSERT_TRUE(channel->wait_exit().has_value());
}

}  // namespace
}  // namespace vaxo
