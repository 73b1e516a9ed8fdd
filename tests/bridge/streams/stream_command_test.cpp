// The streamed command up to its start: refusals in their order, the answer's
// form, admission against cancels, page generations, the fence and earlier
// pages' streams, and the guards it holds.

#include "bridge/streams/command_stdin.hpp"
#include "fake_job.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/stream_command_fixture.hpp"
#include "support/base64.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/command_shell.hpp"

#include <fstream>

namespace vaxo {
namespace {

using namespace test;

using StreamCommand = StreamCommandTest;

// Checks a streamed command from message to start. The first two tests call the message and stdin
// decoders directly. The others go through the fixture: a JSON message becomes arguments, start
// hands back a call whose wait gives the answer and whose channel records the events, and run does
// both at once. Where a fake launcher is put into env before the start, its last job shows whether
// anything was spawned. Lifecycle, gate and activity are shared by the rows of a table, so the
// tables that change them reset them first.
TEST(AuthorizedCommandMessage, DecodesStrictly) {
  // The smallest valid message. Both helpers below change a copy, so a bad message differs from it
  // in one field and the refusal can be put down to that field.
  const Json base = {{"type", "command"}, {"commandId", "c"}, {"command", "echo"}};
  auto with = [&](const char* key, Json value) {
    Json m = base;
    m[key] = std::move(value);
    return m;
  };
  auto without = [&](const char* key) {
    Json m = base;
    m.erase(key);
    return m;
  };
  // A null is refused for the required commandId, while the optional fields further down accept
  // it. 80.0 is refused although its value is whole, because it is stored as a floating-point
  // number. The last entry is an array instead of an object.
  for (const Json& bad : {without("commandId"), without("command"), with("commandId", nullptr), with("command", 1),
                          with("timeout", -1), with("timeout", 1.5), with("timeout", 80.0), with("timeout", "10"),
                          with("env", Json{{"A", 1}}), with("env", Json::array()), with("cwd", 3),
                          with("stdin", false), with("stdinEncoding", 64), Json::array()}) {
    SCOPED_TRACE(bad.dump());
    auto r = decode_authorized_command_message(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Invalid authorized command");
  }

  // With no timeout in the message, the limit becomes 30000 ms and the optional fields stay unset
  // instead of turning into empty strings.
  auto plain = decode_authorized_command_message(base);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->timeout_ms, 30000u);
  EXPECT_FALSE(plain->cwd || plain->stdin_text || plain->stdin_encoding);

  // The loosest message that still decodes: an empty identifier and command are valid, null for an
  // optional field counts as missing, and an unknown field is ignored.
  Json full = base;
  full["commandId"] = "";
  full["command"] = "";
  full["cwd"] = nullptr;
  full["env"] = {{"B", "2"}, {"A", "1"}};
  full["stdin"] = "in";
  full["stdinEncoding"] = nullptr;
  // The largest 64-bit value must come through unchanged, neither clamped nor turned into a
  // negative number.
  full["timeout"] = std::numeric_limits<std::uint64_t>::max();
  full["extra"] = {1, 2};
  auto r = decode_authorized_command_message(full);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->command_id, "");
  EXPECT_EQ(r->timeout_ms, std::numeric_limits<std::uint64_t>::max());
  // The message names B before A, but the pairs come out in key order, so code after the decoder
  // cannot rely on the order in which the page wrote them.
  EXPECT_EQ(r->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(r->stdin_text, "in");
  EXPECT_FALSE(r->stdin_encoding);
  // Null means the default here, unlike -1 or "10", which refuse the whole message.
  full["timeout"] = nullptr;
  EXPECT_EQ(decode_authorized_command_message(full)->timeout_ms, 30000u);
}

TEST(CommandStdin, LimitsAndEncodings) {
  // Exactly at the limit, so this text is accepted and one more byte is refused.
  const std::string mib(kCommandStdinByteLimit, 'a');
  // A row has one of three outcomes: a refusal when error is set, a success without a value when
  // there is no text, and otherwise a success with exactly these bytes.
  struct Case {
    std::optional<std::string> text;
    std::optional<std::string> encoding;
    std::optional<std::string> bytes;  // none: refused with `error`
    const char* error;
  } cases[] = {
      {std::nullopt, std::string("whatever"), std::nullopt, nullptr},  // no stdin: the encoding is not looked at
      {"", std::nullopt, "", nullptr},
      {mib, std::nullopt, mib, nullptr},
      {mib + "a", std::nullopt, std::nullopt, "Command stdin exceeds limit"},
      {mib, std::string("utf8"), mib, nullptr},
      {"x", std::string("UTF8"), std::nullopt, "Invalid command stdin encoding"},
      {"x", std::string("utf-8"), std::nullopt, "Invalid command stdin encoding"},
      {"aGk=", std::string("Base64"), std::nullopt, "Invalid command stdin encoding"},
      {"aGk=", std::string("base64"), "hi", nullptr},
      {"aGk", std::string("base64"), std::nullopt, "Invalid command stdin encoding"},  // padding required
      {"aG k=", std::string("base64"), std::nullopt, "Invalid command stdin encoding"},
      {base64_encode(mib), std::string("base64"), mib, nullptr},
      {base64_encode(mib + "abc"), std::string("base64"), std::nullopt, "Command stdin exceeds limit"},
      // Too long as text: refused before the encoding is looked at.
      {std::string(kCommandStdinTextLimit + 1, 'A'), std::string("nonsense"), std::nullopt,
       "Command stdin exceeds limit"},
  };
  for (const auto& c : cases) {
    // Some texts are as long as the limit or longer, so the trace shows only the first 16
    // characters.
    SCOPED_TRACE((c.text ? c.text->substr(0, 16) : "<none>") + " / " + c.encoding.value_or("<none>"));
    auto r = decode_command_stdin(c.text, c.encoding);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
    } else if (!c.text) {
      ASSERT_TRUE(r.ok());
      // No stdin and an empty stdin are different results: the first is a success holding nothing,
      // the second a success holding zero bytes.
      EXPECT_FALSE(r->has_value());
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(**r, *c.bytes);
    }
  }
}

// The shell is resolved in one folder and the command runs in another. Had the path stayed
// relative, it would be looked up in the command's folder, where there is no such script.
TEST_F(StreamCommand, ARelativeConfiguredShellRunsInTheCommandsFolder) {
  TempDir home, elsewhere;
  const auto script = home.path() / "myshell";
  {
    // The inner scope closes the file before it is run. Until then its text may still sit in the
    // buffer, and Linux refuses to execute a file that is open for writing.
    std::ofstream out(script);
    // The first line of output proves that this script was used; exec then passes the same
    // arguments to the real shell, so the command itself still runs.
    out << "#!/bin/sh\necho via-myshell\nexec /bin/sh \"$@\"\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Resolved while the program's working folder is `home`.
  const auto before = std::filesystem::current_path();
  // The working folder belongs to the whole process, so it is changed only for the resolving.
  std::filesystem::current_path(home.path());
  ::setenv("VAXO_BASH_PATH", "./myshell", 1);
  const CommandShell shell = resolve_command_shell(process_env, path_exists);
  ::unsetenv("VAXO_BASH_PATH");
  // Put back before the first ASSERT, which would return from the test and leave later tests in
  // the wrong folder.
  std::filesystem::current_path(before);
  ASSERT_TRUE(shell.program.starts_with('/')) << shell.program;
  // Compares the files themselves, not their spelling, so a "./" in the path or a symbolic link to
  // the temp folder does no harm.
  EXPECT_TRUE(std::filesystem::equivalent(shell.program, script)) << shell.program;

  env.shell = [shell] { return shell; };
  Json message = command("relative-shell", "echo in $(pwd)");
  message["cwd"] = elsewhere.path().string();
  auto [answer, events] = run(message);
  EXPECT_TRUE(answer.ok) << answer.value.dump();
  std::string out;
  // Output may arrive split over several events, so the pieces are joined before they are
  // compared.
  for (const auto& e : events)
    if (e["type"] == "stdout") out += e["data"].get<std::string>();
  EXPECT_EQ(out, "via-myshell\nin " + elsewhere.path().string() + "\n");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), exit_event(0));
}

// Each row spoils one thing, either in the arguments or in the shared state, and expects the
// refusal as plain text in the answer. The activity flag shows how far the command got: refusals
// up to the decoding report no activity, later ones report a start and a matching end.
TEST_F(StreamCommand, RefusalsBeforeTheStartRejectWithTheirText) {
  FakeLauncher launcher;
  env.launcher = &launcher;
  const std::vector<AgentActivity> both{AgentActivity::Started, AgentActivity::Ended};
  struct Case {
    const char* name;
    std::function<void(StreamCommandArgs&)> setup;
    std::string text;
    bool activity;  // whether the message decoded (activity started and ended)
  } cases[] = {
      {"authorization", [](StreamCommandArgs& a) { a.authorization_id = "refused"; },
       "Desktop operation was not authorized", false},
      {"type missing", [](StreamCommandArgs& a) { a.message.erase("type"); }, "Desktop operation type is missing",
       false},
      {"type", [](StreamCommandArgs& a) { a.message["type"] = "file"; }, "Desktop operation type is not allowed here",
       false},
      {"message", [](StreamCommandArgs& a) { a.message["timeout"] = -1; }, "Invalid authorized command", false},
      {"installing", [this](StreamCommandArgs&) { ASSERT_TRUE(gate->begin_update_install().ok()); },
       "Desktop is installing an update. Reopen the app before retrying.", true},
      {"stdin", [](StreamCommandArgs& a) {
         // An empty stdin is still a stdin, so its encoding is checked.
         a.message["stdinEncoding"] = "UTF8";
         a.message["stdin"] = "";
       },
       "Invalid command stdin encoding", true},
      {"page replaced",
       [this](StreamCommandArgs&) { lifecycle->begin_page_generation(StopReason::DocumentInvalidation); },
       "Desktop page was replaced before this command started", true},
      {"fenced",
       [this](StreamCommandArgs&) {
         lifecycle->record_fence_if_none(StreamFence::with_origin(FenceOrigin::OwnerTimeout));
       },
       std::string(kStreamFenceText), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    activity.clear();
    // Built before the setup runs, so the arguments belong to the page that was current then. In
    // the row that replaces the page they are thereby out of date.
    StreamCommandArgs args = args_for(command("r", "echo never"), std::make_shared<RecordingChannel>());
    c.setup(args);
    CommandCall call = start(std::move(args));
    const Answer a = call.wait();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(c.text));
    // A refusal reaches the page through the answer alone; no event is sent as well.
    EXPECT_TRUE(call.channel->messages().empty());
    EXPECT_EQ(activity_seen(), c.activity ? both : std::vector<AgentActivity>{});
    // Holds for the rows refused after decoding too: a refused command must not keep an update
    // slot.
    EXPECT_EQ(gate->snapshot().active_operations, 0u);
  }
  // One launcher serves all rows, so this single check covers them all.
  EXPECT_FALSE(launcher.last()) << "no refused command may start a process";
}

// The flags say which parts of the fence the page gets. Without flags the answer is the bare text;
// each further flag adds one object beside the message.
TEST_F(StreamCommand, FenceRefusalAsObjectWhenAsked) {
  StreamFence fence = StreamFence::with_origin(FenceOrigin::OwnerTimeout);
  fence.cleanup_failure = CleanupFailure::LeaderWaitTimedOut;
  fence.leader_handle_state = LeaderHandleState::Unsignaled;
  // Recorded once and left in place, so the rows differ only in their flags. The cleanup failure
  // and the leader's state are filled in so that the last row has something to show for each flag.
  lifecycle->record_fence_if_none(fence);
  struct Case {
    StreamFenceFlags flags;
    Json expected;
  } cases[] = {
      {{}, Json(kStreamFenceText)},
      {{.include_origin = true},
       Json{{"message", kStreamFenceText}, {"streamFence", {{"origin", "owner_timeout"}, {"version", 1}}}}},
      {{.include_origin = true, .include_cleanup = true, .include_windows_leader_wait = true},
       Json{{"message", kStreamFenceText},
            {"streamFence", {{"origin", "owner_timeout"}, {"version", 1}}},
            {"streamFenceCleanup", {{"failure", "leader_wait_timed_out"}, {"version", 1}}},
            {"streamFenceWindowsLeaderWait", {{"state", "unsignaled"}, {"version", 1}}}}},
  };
  for (const auto& c : cases) {
    // Set before run, so that the command about to be built carries them.
    fence_flags = c.flags;
    auto [answer, events] = run(command("f", "echo never"));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.expected);
    EXPECT_TRUE(events.empty());
  }
  // With the flag, a refusal for another reason stays plain text.
  fence_flags = {.include_origin = true};
  lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  StreamCommandArgs args = args_for(command("g", "echo never"), std::make_shared<RecordingChannel>());
  // args_for takes the current page, so the number is set back by hand to that of an earlier one.
  // Although a fence was recorded above, the answer is about the page.
  args.page_generation = 0;
  EXPECT_EQ(start(std::move(args)).wait().value, Json("Desktop page was replaced before this command started"));
}

// A cancel can overtake the start it is meant for. The identifier is remembered, and the later
// start ends with an exit event instead of a refusal.
TEST_F(StreamCommand, CancelledBeforeStartAnswersExit130WithoutAProcess) {
  FakeLauncher launcher;
  env.launcher = &launcher;
  EXPECT_TRUE(cancel_stream_command(*lifecycle, "early"));  // nothing ran
  // Its page is replaced meanwhile: the cancel is still what the page learns.
  StreamCommandArgs args = args_for(command("early", "echo never"), std::make_shared<RecordingChannel>());
  // Comes after the arguments were built, so they name the old page. Without the cancel this would
  // be the refusal for a replaced page, which makes the cancel the check that wins.
  lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  CommandCall call = start(std::move(args));
  const Answer a = call.wait();
  EXPECT_TRUE(a.ok);
  EXPECT_TRUE(a.value.is_null());
  // Compared as raw text, so the order of the keys counts too.
  EXPECT_EQ(call.channel->messages(), std::vector<std::string>{R"({"type":"exit","exitCode":130})"});
  EXPECT_FALSE(launcher.last());
  EXPECT_EQ(activity_seen(), (std::vector<AgentActivity>{AgentActivity::Started, AgentActivity::Ended}));
}

TEST_F(StreamCommand, HoldsItsUpdateSlotAndActivityWhileItRuns) {
  CommandCall call = start(command("held", "echo up; exec sleep 30"));
  // Waiting for the output proves that the process is running before its guards are looked at. The
  // exec puts sleep in the shell's place, so no shell is left waiting for it.
  ASSERT_TRUE(call.channel->wait_for_stdout("up"));
  EXPECT_EQ(gate->snapshot().active_operations, 1u);
  EXPECT_EQ(activity_seen(), std::vector<AgentActivity>{AgentActivity::Started});
  EXPECT_TRUE(lifecycle->is_running("held"));
  EXPECT_TRUE(cancel_stream_command(*lifecycle, "held"));
  // The call has to be over before the slot and the activity are checked again. A cancelled
  // command still answers with success.
  EXPECT_TRUE(call.wait().ok);
  EXPECT_EQ(gate->snapshot().active_operations, 0u);
  EXPECT_EQ(activity_seen(), (std::vector<AgentActivity>{AgentActivity::Started, AgentActivity::Ended}));
  // Once ended its identifier could be used again, but a cancelled one never starts.
  auto [again, events] = run(command("held", "echo never"));
  // A lone exit event means that the echo did not run.
  EXPECT_EQ(events, std::vector<Json>{exit_event(130)});
}

// Unlike the cancelled identifier above, one whose command ended by itself can be used again at
// once.
TEST_F(StreamCommand, IdentifierIsFreeAgainAfterItsCommandEnded) {
  auto [first, first_events] = run(command("reuse", "echo one"));
  auto [second, second_events] = run(command("reuse", "echo two"));
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second_events.back(), exit_event(0));
}

// The new page's command must not start beside processes of the old page. It waits for their stop,
// and is refused if that stop is not confirmed or the wait runs out.
TEST_F(StreamCommand, AdmissionWaitsForAnEarlierPagesStreams) {
  struct Case {
    const char* name;
    FakeJobScript earlier;  // how the earlier page's command stops
    // Whichever limit is shorter decides the row. For a tree that does not empty, 200ms against
    // 5000ms ends in the fence, and 2000ms against 100ms in the admission deadline.
    std::chrono::milliseconds stop_limit;
    std::chrono::milliseconds admission_wait;
    std::optional<std::string> refusal;  // none: the new command starts
  } cases[] = {
      {"earlier stops in time", {.tree_rounds_left = 10}, 2000ms, 5000ms, std::nullopt},
      {"earlier ends unconfirmed", {.tree_rounds_left = -1}, 200ms, 5000ms, std::string(kStreamFenceText)},
      {"admission deadline", {.tree_rounds_left = -1}, 2000ms, 100ms,
       "Desktop is still stopping commands from a previous page. Retry shortly."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state(StreamLifecycleTimings{10000ms, c.admission_wait});
    FakeLauncher earlier(c.earlier);
    env.launcher = &earlier;
    env.stop_limits = JobStopLimits{c.stop_limit, c.stop_limit, 10ms};
    CommandCall old_page = start(command("old", "ignored"));
    // The old command must be registered before the page changes. Otherwise it would itself be
    // refused as belonging to a replaced page, and the new one would have nothing to wait for.
    ASSERT_TRUE(eventually([&] { return lifecycle->is_running("old"); }));

    // Asks the old command to stop but does not wait for it; the waiting is left to the admission
    // of the new one.
    lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
    // A job whose output is closed and which has already exited, so the new command ends at once
    // with a single event.
    FakeLauncher current({.output_closed = true, .exited_with = 0});
    // Stays -1 if nothing is spawned. Otherwise it holds how often the old job's tree had been
    // looked at when the new process started.
    int earlier_rounds_at_spawn = -1;
    current.on_spawn = [&] { earlier_rounds_at_spawn = earlier.last()->rounds(); };
    env.launcher = &current;
    auto [answer, events] = run(command("new", "ignored"));
    if (c.refusal) {
      EXPECT_FALSE(answer.ok);
      EXPECT_EQ(answer.value, Json(*c.refusal));
      EXPECT_FALSE(current.last());
    } else {
      EXPECT_TRUE(answer.ok);
      EXPECT_EQ(events, std::vector<Json>{exit_event(0)});
      // Started only once the earlier command's stop had confirmed its tree.
      EXPECT_EQ(earlier_rounds_at_spawn, 11);
    }
    // Waited for in refused rows as well, because the old command still uses the launcher that is
    // local to this row.
    EXPECT_TRUE(old_page.wait().ok);
  }
}

}  // namespace
}  // namespace vaxo
