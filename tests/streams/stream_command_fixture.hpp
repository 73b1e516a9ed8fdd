#pragma once
// Runs execute_authorized_stream_command the way the dispatcher does (its own
// thread, answered through the reply), with an authorizer that approves every
// operation unless its identifier is "refused", /bin/sh as the shell, a fresh
// update gate and lifecycle with shortened deadlines, and a recorded keep-awake
// sink.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/streams/stream_command.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/update_gate.hpp"
#include "streams/recording_channel.hpp"

namespace vaxo::test {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  Json value;
};

struct CommandCall {
  std::shared_ptr<RecordingChannel> channel;
  std::future<Answer> answer;

  // Waits for the call's answer (a generous deadline; the command's own
  // deadlines are short).
  Answer wait(std::chrono::milliseconds limit = 20s) {
    EXPECT_EQ(answer.wait_for(limit), std::future_status::ready) << "the call was never answered";
    return answer.get();
  }
};

class StreamCommandTest : public ::testing::Test {
 protected:
  StreamCommandTest() {
    env.authorize = [](const CallingWindow&, std::string_view id, const Json& message, const AgentActivitySink&,
                       const AuthorizationDiagnostics*) -> Result<Json> {
      if (id == "refused") return err("Desktop operation was not authorized");
      Json op = message;
      op.erase("authorizationId");
      op.erase("operationChannel");
      return op;
    };
    env.activity = [this](AgentActivity a) {
      std::lock_guard lock(activity_mutex);
      activity.push_back(a);
    };
    env.gate = gate.get();
    env.shell = [] { return CommandShell{"/bin/sh", "-c"}; };
    env.stop_limits = JobStopLimits{std::chrono::milliseconds(2000), std::chrono::milliseconds(5000),
                                    std::chrono::milliseconds(10)};
  }

  static Json command(std::string id, std::string text) {
    return Json{{"type", "command"}, {"commandId", std::move(id)}, {"command", std::move(text)}};
  }

  StreamCommandArgs args_for(Json message, std::shared_ptr<RecordingChannel> channel) {
    StreamCommandArgs args;
    args.lifecycle = lifecycle;
    args.page_generation = lifecycle->page_generation();
    args.window = std::make_shared<FixedCallingWindow>("main", "https://app.vaxo.security/");
    args.authorization_id = std::string(64, 'a');
    args.message = std::move(message);
    args.on_event = std::move(channel);
    args.fence_flags = fence_flags;
    return args;
  }

  CommandCall start(StreamCommandArgs args) {
    CommandCall call;
    call.channel = std::static_pointer_cast<RecordingChannel>(args.on_event);
    auto promise = std::make_shared<std::promise<Answer>>();
    call.answer = promise->get_future();
    execute_authorized_stream_command_detached(std::move(args), env, [promise](bool ok, Json value) {
      promise->set_value(Answer{ok, std::move(value)});
    });
    return call;
  }

  CommandCall start(Json message, std::optional<std::size_t> fail_after = std::nullopt) {
    return start(args_for(std::move(message), std::make_shared<RecordingChannel>(fail_after)));
  }

  // Runs to the answer; returns it with the events.
  std::pair<Answer, std::vector<Json>> run(Json message) {
    CommandCall call = start(std::move(message));
    Answer a = call.wait();
    return {a, call.channel->events()};
  }

  std::vector<AgentActivity> activity_seen() {
    std::lock_guard lock(activity_mutex);
    return activity;
  }

  // A fresh gate and lifecycle (the fence and the gate's flag never clear).
  void reset_state(StreamLifecycleTimings timings = {}) {
    lifecycle.reset();
    gate = std::make_unique<DesktopUpdateGate>();
    env.gate = gate.get();
    lifecycle = std::make_shared<StreamLifecycle>(*gate, timings);
  }

  std::unique_ptr<DesktopUpdateGate> gate = std::make_unique<DesktopUpdateGate>();
  std::shared_ptr<StreamLifecycle> lifecycle = std::make_shared<StreamLifecycle>(*gate);
  StreamCommandEnvironment env;
  StreamFenceFlags fence_flags;
  std::mutex activity_mutex;
  std::vector<AgentActivity> activity;
};

inline Json exit_event(int code) { return Json{{"type", "exit"}, {"exitCode", code}}; }
inline Json error_event(std::string message) { return Json{{"type", "error"}, {"message", std::move(message)}}; }

}  // namespace vaxo::test
