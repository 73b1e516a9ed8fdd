// The command dispatcher on a real application: which names it handles, the
// order of its argument checks, what runs in place and what answers later, and
// answers that keep a record's key order.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>

#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "bridge/update_gate.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
#include "shell/agent/dispatch.hpp"
#include "shell/lifecycle/keep_awake.hpp"
#include "shell/lifecycle/lifecycle_diagnostics.hpp"

namespace vaxo {
namespace {

// On a refusal ok is false and json_text holds the message as a quoted JSON string, which is why
// the expected errors below carry escaped quotes.
struct Reply {
  bool ok;
  std::string json_text;
};

// One call with a recording responder.
class Call {
 public:
  // The responder captures this and may be called from another thread, so a Call has to stay at
  // one address until its invocation is gone. The mutex member already rules out copying and
  // moving it.
  Call(std::string command, Json args, std::string url = "http://localhost:3000/") {
    call_.command = std::move(command);
    call_.args = std::move(args);
    call_.window = std::make_shared<FixedCallingWindow>("main", std::move(url));
    call_.responder = Responder(call_.command, [this](bool ok, std::string text) {
      std::lock_guard lock(mutex_);
      reply_ = Reply{ok, std::move(text)};
      changed_.notify_all();
    });
  }
  // True means that the name was handled, not that the command succeeded: a refused call also
  // returns true and its error arrives through the responder.
  bool dispatch(App& app) { return invoke_handler(app, call_); }
  // Does not wait, so a value seen straight after dispatch proves that the command answered in
  // place.
  std::optional<Reply> answered_now() {
    std::lock_guard lock(mutex_);
    return reply_;
  }
  std::optional<Reply> wait() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before the first sleep, so an answer given before wait was called is
    // not missed. After 20 seconds without one the result is empty, and the caller's has_value
    // check fails instead of the test hanging.
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return reply_.has_value(); });
    return reply_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Reply> reply_;
  // Last, so it goes first: an unanswered call answers into reply_ as it goes.
  Invocation call_;
};

class Dispatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    App& app = WebviewHarness::get().app();
    // The application belongs to the harness and outlives this suite, so a repeated run in the
    // same process finds the states already there and must not add them twice.
    if (app.try_state<KeepAwake>()) return;
    static auto channel = make_keep_awake_channel();  // the receiver is kept, never read
    app.manage(std::make_shared<KeepAwake>(channel.first, data_dir().path()));
    app.manage(std::make_shared<StreamLifecycle>(desktop_update_gate()));
    app.manage(std::make_shared<PtyManager>());
    app.manage(create_lifecycle_diagnostics(data_dir().path()));
  }
  // Static because the managed objects were given this path and live on in the shared application
  // after a single test has ended.
  static TempDir& data_dir() {
    static TempDir dir;
    return dir;
  }
  void SetUp() override {
    // Without a display SetUpTestSuite returned early and none of the states exist, so the tests
    // have to be skipped before they touch the application.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  }
  App& app() { return WebviewHarness::get().app(); }
};

TEST_F(Dispatch, AnswersInPlaceOrLaterWithTheArgumentChecksInOrder) {
  struct Case {
    const char* command;
    Json args;
    const char* url;
    bool in_place;       // answered before dispatch returns
    bool ok;
    std::string answer;  // exact JSON text
  } cases[] = {
      {"get_dev_auth_port", Json::object(), "http://localhost:3000/", true, true, "0"},
      {"get_dev_auth_port", Json{{"port", 9}}, "http://localhost:3000/", true, true, "0"},
      {"get_command_stdin_support", Json::object(), "http://localhost:3000/", true, true, "true"},
      // The missing key is reported before the page check runs.
      {"set_keep_awake_enabled", Json::object(), "https://evil.example/", false, false,
       "\"Command set_keep_awake_enabled is missing the required argument \\\"enabled\\\"\""},
      {"set_keep_awake_enabled", Json{{"enabled", "true"}}, "http://localhost:3000/", false, false,
       "\"Invalid argument \\\"enabled\\\" for command set_keep_awake_enabled: expected a boolean, found string\""},
      {"set_keep_awake_enabled", Json{{"enabled", false}}, "https://evil.example/", false, false,
       "\"Keep awake is unavailable for this page\""},
      {"get_keep_awake_enabled", Json::object(), "https://evil.example/", true, false,
       "\"Keep awake is unavailable for this page\""},
      {"get_keep_awake_enabled", Json::object(), "http://localhost:3000/", true, true, "true"},
      // The streamed command's arguments are decoded before any thread starts.
      {"execute_authorized_stream_command", Json::object(), "http://localhost:3000/", true, false,
       "\"Command execute_authorized_stream_command is missing the required argument \\\"authorizationId\\\"\""},
      // Other asynchronous commands decode in their own task.
      {"cancel_stream_command", Json::object(), "http://localhost:3000/", false, false,
       "\"Command cancel_stream_command is missing the required argument \\\"commandId\\\"\""},
      {"cancel_stream_command", Json{{"commandId", "never-ran"}}, "http://localhost:3000/", false, true, "true"},
      // Killing a session that is not there is not an error.
      {"execute_pty_kill", Json{{"sessionId", "nope"}}, "http://localhost:3000/", false, true, "null"},
      {"authorized_desktop_file_request", Json{{"authorizationId", "ab"}, {"message", Json::object()}},
       "http://localhost:3000/", false, false, "\"Invalid Desktop operation authorization\""},
  };
  // The rows run in order against one application, so state carries over. The refused attempt to
  // set keep awake to false comes before the row that reads it, and the "true" expected there also
  // shows that the refusal changed nothing.
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " from " + c.url);
    Call call(c.command, c.args, c.url);
    ASSERT_TRUE(call.dispatch(app()));
    // Only rows marked in_place are checked here. For the others a task may or may not have
    // answered by now, so asserting that no answer is there yet would depend on timing.
    if (c.in_place) {
      ASSERT_TRUE(call.answered_now().has_value());
    }
    auto reply = call.wait();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->ok, c.ok) << reply->json_text;
    EXPECT_EQ(reply->json_text, c.answer);
  }
}

// Names match exactly: a capital letter or a trailing space is enough to miss. For such names
// dispatch returns false, which leaves the call to whoever asked.
TEST_F(Dispatch, UnknownNamesAndOtherCaseAreNotHandled) {
  for (const char* name : {"Get_dev_auth_port", "get_dev_auth_port ", "plugin:os|platform", "no_such_command"}) {
    Call call(name, Json::object());
    EXPECT_FALSE(call.dispatch(app())) << name;
  }
}

TEST_F(Dispatch, OsInformationKeepsItsKeyOrder) {
  Call call("get_desktop_os_info", Json::object());
  ASSERT_TRUE(call.dispatch(app()));
  auto reply = call.answered_now();
  ASSERT_TRUE(reply && reply->ok);
  // Compares the raw text, because looking keys up in a parsed object would not reveal their
  // order. rfind with position 0 matches only at the start, so it acts as a prefix test.
  EXPECT_EQ(reply->json_text.rfind("{\"platform\":\"linux\",\"arch\":", 0), 0u) << reply->json_text;
  // The lifecycle part is present because SetUpTestSuite managed a diagnostics object.
  EXPECT_NE(reply->json_text.find("\"lifecycle\":{\"launchId\":"), std::string::npos) << reply->json_text;
}

}  // namespace
}  // namespace vaxo
