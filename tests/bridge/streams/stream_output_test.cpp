// Streamed commands with real /bin/sh processes: output, standard input,
// time-out, stops and containment of the whole process tree.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <cstring>

#include "fixtures/temp_dir.hpp"

#include "bridge/streams/stream_output.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/job_support.hpp"
#include "fixtures/stream_command_fixture.hpp"

namespace vaxo {
namespace {

using namespace test;

using StreamOutput = StreamCommandTest;

// Every event but the last is output of `type`s; the last is `last`.
void expect_output_then(const std::vector<Json>& events, const Json& last) {
  ASSERT_FALSE(events.empty());
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const std::string type = events[i].value("type", "");
    EXPECT_TRUE(type == "stdout" || type == "stderr") << events[i].dump();
  }
  EXPECT_EQ(events.back(), last);
}

TEST_F(StreamOutput, OutputThenExitWithTheCode) {
  struct Case {
    const char* script;
    const char* out;
    const char* err;
    int code;
  } cases[] = {
      {"printf 'hello\\n'; printf 'oops' >&2; exit 3", "hello\n", "oops", 3},
      {"exit 255", "", "", 255},
      // A character split across two writes arrives whole.
      {"printf 'price: \\342\\202'; sleep 0.2; printf '\\254\\n'", "price: \u20ac\n", "", 0},
      // Output ending inside a character: one U+FFFD before the exit.
      {"printf 'a\\342\\202'", "a\ufffd", "", 0},
      {"printf '\\377\\n'", "\ufffd\n", "", 0},
      // Killed by a signal other than the program's own stop: 128 + its number.
      {"kill -TERM $$", "", "", 128 + SIGTERM},
      // Quotes, backslashes and control characters come back intact.
      {"printf '\"q\"\\t\\\\\\001'", "\"q\"\t\\\x01", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto [answer, events] = run(command("out", c.script));
    EXPECT_TRUE(answer.ok);
    EXPECT_TRUE(answer.value.is_null());
    expect_output_then(events, exit_event(c.code));
    std::string out, err;
    for (const Json& e : events) {
      if (e["type"] == "stdout") out += e["data"].get<std::string>();
      if (e["type"] == "stderr") err += e["data"].get<std::string>();
    }
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(err, c.err);
  }
}

TEST_F(StreamOutput, MessageFieldsReachTheProcess) {
  TempDir dir;
  Json msg = command("fields", "pwd; echo \"$VAXO_A|$VAXO_B\"");
  msg["cwd"] = dir.path().string();
  msg["env"] = {{"VAXO_A", "one two"}, {"VAXO_B", "x=y"}};
  auto [answer, events] = run(msg);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(events.back(), exit_event(0));
  std::string out;
  for (const Json& e : events) {
    if (e["type"] == "stdout") out += e["data"].get<std::string>();
  }
  EXPECT_EQ(out, dir.path().string() + "\none two|x=y\n");
}

TEST_F(StreamOutput, StandardInput) {
  std::string mib;
  for (int i = 0; mib.size() < (1u << 20); ++i) mib += "line " + std::to_string(i) + "\n";
  mib.resize(1u << 20);
  struct Case {
    std::string script;
    std::optional<std::string> stdin_text;
    std::optional<std::string> encoding;
    std::string out;
    int code;
  } cases[] = {
      // Written while the output is read: cat echoes all of it.
      {"cat", mib, std::nullopt, mib, 0},
      {"cat", "aGk=", "base64", "hi", 0},
      // An empty input is end of file at once.
      {"cat; echo done", "", std::nullopt, "done\n", 0},
      // No input: the process reads /dev/null, never the program's own stdin.
      {"cat; readlink /proc/self/fd/0", std::nullopt, std::nullopt, "/dev/null\n", 0},
      // Exits without reading its input: its own exit is reported.
      {"exit 7", mib, std::nullopt, "", 7},
      {"head -c 3; exit 4", mib, std::nullopt, "lin", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Json msg = command("stdin", c.script);
    if (c.stdin_text) msg["stdin"] = *c.stdin_text;
    if (c.encoding) msg["stdinEncoding"] = *c.encoding;
    CommandCall call = start(msg);
    const Answer answer = call.wait();
    EXPECT_TRUE(answer.ok);
    const auto events = call.channel->events();
    EXPECT_EQ(call.channel->text("stdout"), c.out);
    expect_output_then(events, exit_event(c.code));
  }
}

// A command that starts a background child in its group and a grandchild in a
// session of its own, and prints their pids and its own.
const char* kTree =
    "setsid sh -c 'echo gc:$$; exec sleep 30' & "
    "sleep 30 & echo bg:$!; echo leader:$$; ";

std::vector<pid_t> tree_pids(RecordingChannel& channel) {
  EXPECT_TRUE(channel.wait_for_stdout("gc:")) << channel.text("stdout");
  EXPECT_TRUE(channel.wait_for_stdout("leader:"));
  const std::string out = channel.text("stdout");
  std::vector<pid_t> pids;
  for (const char* marker : {"gc:", "bg:", "leader:"}) {
    const auto at = out.find(marker);
    if (at != std::string::npos) pids.push_back(std::stoi(out.substr(at + std::strlen(marker))));
  }
  EXPECT_EQ(pids.size(), 3u) << out;
  return pids;
}

void expect_all_gone(const std::vector<pid_t>& pids) {
  for (pid_t p : pids) EXPECT_FALSE(process_alive(p)) << "pid " << p << " outlived the stop";
}

TEST_F(StreamOutput, TimeOut) {
  {
    SCOPED_TRACE("timeout 0 stops at once");
    Json msg = command("t0", "exec sleep 30");
    msg["timeout"] = 0;
    auto [answer, events] = run(msg);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(events, std::vector<Json>{error_event("Command timed out after 0ms")});
  }
  {
    SCOPED_TRACE("a background process holding the pipes keeps the command streaming; the time-out ends the tree");
    Json msg = command("hold", std::string(kTree) + "exit 0");
    msg["timeout"] = 400;
    CommandCall call = start(msg);
    const std::vector<pid_t> pids = tree_pids(*call.channel);
    EXPECT_TRUE(call.wait().ok);
    EXPECT_EQ(call.channel->events().back(), error_event("Command timed out after 400ms"));
    expect_all_gone(pids);
    EXPECT_FALSE(lifecycle->fence());
  }
  {
    SCOPED_TRACE("a background process that let go of the pipes keeps running after the exit");
    Json msg = command("released", "sleep 30 >/dev/null 2>&1 & echo $!");
    msg["timeout"] = 20000;
    const auto started = std::chrono::steady_clock::now();
    auto [answer, events] = run(msg);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(events.back(), exit_event(0));
    const pid_t bg = std::stoi(events.front()["data"].get<std::string>());
    EXPECT_TRUE(process_alive(bg));
    ::kill(bg, SIGKILL);
  }
  {
    SCOPED_TRACE("a time-out too large for the clock means no deadline");
    Json msg = command("huge", "echo ok");
    msg["timeout"] = std::numeric_limits<std::uint64_t>::max();
    auto [answer, events] = run(msg);
    EXPECT_EQ(events.back(), exit_event(0));
  }
}

TEST(StreamDeadline, TooLargeForTheClockIsNone) {
  const auto now = SteadyClock::now();
  EXPECT_EQ(stream_deadline(now, 30000), now + 30s);
  EXPECT_EQ(stream_deadline(now, 0), now);
  EXPECT_FALSE(stream_deadline(now, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_FALSE(stream_deadline(now, std::numeric_limits<std::int64_t>::max() / 1000));
}

// Output until stopped.
const char* kChatty = "while :; do echo x; done";

TEST_F(StreamOutput, CancelDuringOutputEndsTheTreeWithTheStopsExit) {
  CommandCall call = start(command("cancel-me", std::string(kTree) + kChatty));
  const std::vector<pid_t> pids = tree_pids(*call.channel);
  EXPECT_TRUE(cancel_stream_command(*lifecycle, "cancel-me"));
  const Answer answer = call.wait();
  EXPECT_TRUE(answer.ok);
  const auto events = call.channel->events();
  // Output, then the stop's exit (1: ended by the program's own stop), nothing after.
  expect_output_then(events, exit_event(1));
  expect_all_gone(pids);
  EXPECT_FALSE(lifecycle->fence());
  EXPECT_FALSE(lifecycle->is_running("cancel-me"));
}

TEST_F(StreamOutput, PageLoadStopsTheOlderPagesCommands) {
  CommandCall a = start(command("a", std::string(kTree) + "wait"));
  CommandCall b = start(command("b", std::string(kTree) + kChatty));
  std::vector<pid_t> pids = tree_pids(*a.channel);
  for (pid_t p : tree_pids(*b.channel)) pids.push_back(p);

  PageGenerationChange change = lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
  EXPECT_EQ(change.stopping.size(), 2u);
  EXPECT_EQ(wait_streams_stopped(change.stopping, SteadyClock::now() + 10s), StreamsStopped::Confirmed);
  for (CommandCall* call : {&a, &b}) {
    EXPECT_TRUE(call->wait().ok);
    expect_output_then(call->channel->events(), exit_event(1));
  }
  expect_all_gone(pids);
  EXPECT_FALSE(lifecycle->fence());
}

TEST_F(StreamOutput, DeliveryFailureStopsTheTreeAndSendsNothingMore) {
  CommandCall call = start(command("broken", std::string(kTree) + kChatty));
  const std::vector<pid_t> pids = tree_pids(*call.channel);
  call.channel->fail_from_now();
  const std::size_t delivered = call.channel->messages().size();
  const Answer answer = call.wait();
  EXPECT_TRUE(answer.ok);
  // Exactly one failed send, nothing after it.
  EXPECT_EQ(call.channel->messages().size(), delivered);
  EXPECT_EQ(call.channel->attempts(), call.channel->messages().size() + 1);
  expect_all_gone(pids);
  EXPECT_FALSE(lifecycle->fence());  // the stop was confirmed
  EXPECT_EQ(activity_seen(), (std::vector<AgentActivity>{AgentActivity::Started, AgentActivity::Ended}));
}

TEST_F(StreamOutput, DuplicateCommandIdIsRefusedWhileTheFirstRuns) {
  CommandCall first = start(command("dup", "echo started; exec sleep 30"));
  ASSERT_TRUE(first.channel->wait_for_stdout("started"));
  auto [second, events] = run(command("dup", "echo never"));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.value, Json("Command is already running"));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(cancel_stream_command(*lifecycle, "dup"));
  EXPECT_TRUE(first.wait().ok);
}

TEST_F(StreamOutput, SpawnFailuresRejectWithoutEvents) {
  TempDir dir;
  struct Case {
    Json message;
    std::string text;
  } cases[] = {
      {[&] {
         Json m = command("nocwd", "echo never");
         m["cwd"] = (dir.path() / "missing").string();
         return m;
       }(),
       "Failed to spawn: No such file or directory (os error 2)"},
      {command("nul", std::string("echo a\0b", 8)), "Failed to spawn: the command contains a NUL character"},
      {[&] {
         Json m = command("nulcwd", "echo never");
         m["cwd"] = std::string("/tmp\0x", 6);
         return m;
       }(),
       "Failed to spawn: the working folder contains a NUL character"},
      {[&] {
         Json m = command("envname", "echo never");
         m["env"] = {{"A=B", "v"}};
         return m;
       }(),
       "Failed to spawn: an environment variable name contains \"=\""},
      {[&] {
         Json m = command("envempty", "echo never");
         m["env"] = {{"", "v"}};
         return m;
       }(),
       "Failed to spawn: an environment variable name is empty"},
      {[&] {
         Json m = command("envvalue", "echo never");
         m["env"] = {{"A", std::string("v\0w", 3)}};
         return m;
       }(),
       "Failed to spawn: an environment variable value contains a NUL character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [answer, events] = run(c.message);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(c.text));
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(lifecycle->is_running(c.message["commandId"].get<std::string>()));
  }
  env.shell = [&] { return CommandShell{(dir.path() / "no-shell").string(), "-c"}; };
  auto [answer, events] = run(command("noshell", "true"));
  EXPECT_EQ(answer.value, Json("Failed to spawn: No such file or directory (os error 2)"));
  EXPECT_TRUE(events.empty());
}

// Without a cgroup, a command whose job host is lost (the OOM killer, or a
// command that kills it), or whose reaper is killed or stopped by the command
// itself ($PPID), ends with an error event that says what happened; the stop
// is confirmed, so nothing is fenced, nothing of the command is left, and the
// next command runs.
TEST_F(StreamOutput, ALostJobHostEndsTheRunningCallAndTheNextCommandRuns) {
  struct Case {
    const char* name;
    const char* then;  // what the command does once it has printed its pids
    bool kill_host;    // the test kills the job host
    const char* why;
  } cases[] = {
      {"the host is killed", "wait", true, kJobHostEnded},
      {"the command kills its parent", "kill -9 $PPID; wait", false, kJobReaperEnded},
      {"the command stops its parent", "kill -STOP $PPID; sleep 0.5; echo still; exit 5", false, kJobReaperStopped},
  };
  // The command acts on its reaper only once the test has seen it stream: a
  // reaper lost before the program heard of the start fails the start instead.
  const TempDir dir;
  const std::string go = (dir.path() / "go").string();
  std::shared_ptr<JobHost> host = job_host_for(true);
  HostLauncher launcher(host);
  env.launcher = &launcher;
  env.stop_limits.tree = 5000ms;  // a deadline a loaded machine can meet (an emptied tree ends the wait at once)
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    ASSERT_TRUE(host->link());
    const pid_t host_pid = host->link()->host_pid();
    std::filesystem::remove(go);
    CommandCall call = start(command(
        "lost", std::string("sleep 300 & echo \"$$ $! \"; env -u VAXO_JOB setsid sh -c 'sleep 300 & echo \"$! \"'; ") +
                    "until [ -e '" + go + "' ]; do sleep 0.01; done; " + c.then));
    std::vector<pid_t> pids;
    ASSERT_TRUE(eventually([&] { return (pids = parse_pids(call.channel->text("stdout"))).size() == 3; }));
    if (c.kill_host) ::kill(host_pid, SIGKILL);
    std::ofstream(go).close();
    const Answer answer = call.wait(10s);
    EXPECT_TRUE(answer.ok);
    const std::vector<Json> events = call.channel->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), error_event(std::string("Process error: ") + c.why));
    EXPECT_FALSE(lifecycle->fence().has_value());
    for (pid_t p : pids) EXPECT_FALSE(process_alive(p)) << p;

    auto [next, next_events] = run(command("next", "echo next"));
    EXPECT_TRUE(next.ok);
    expect_output_then(next_events, exit_event(0));
  }
  env.launcher = nullptr;
}

// A stopped job host holds no call back: the commands asked for meanwhile
// wait for it outside the lifecycle lock (one is registered while the host
// has not answered, and queries answer), each ends once the host is found
// stopped and killed, with what happened, and the next command runs under a
// new host.
TEST_F(StreamOutput, AStoppedJobHostHoldsNoCallBack) {
  std::shared_ptr<JobHost> host = job_host_for(true);
  HostLauncher launcher(host);
  env.launcher = &launcher;
  ASSERT_TRUE(host->link());
  const pid_t host_pid = host->link()->host_pid();
  ::kill(host_pid, SIGSTOP);
  std::vector<CommandCall> calls;
  for (const char* id : {"a", "b", "c"}) calls.push_back(start(command(id, "echo never")));
  EXPECT_TRUE(eventually([&] { return lifecycle->is_running("a") && lifecycle->is_running("c"); }))
      << "the commands were not registered while their host was silent";
  for (CommandCall& call : calls) {
    const Answer answer = call.wait(10s);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, Json(std::string("Failed to spawn: ") + kJobHostStopped));
    EXPECT_TRUE(call.channel->events().empty());
  }
  EXPECT_FALSE(lifecycle->fence().has_value());
  EXPECT_FALSE(lifecycle->is_running("a"));
  auto [next, next_events] = run(command("next", "echo next"));
  EXPECT_TRUE(next.ok);
  expect_output_then(next_events, exit_event(0));
  EXPECT_NE(host->link()->host_pid(), host_pid);
  EXPECT_TRUE(eventually([&] { return !process_state(host_pid).has_value(); })) << "the stopped host was left";
  env.launcher = nullptr;
}

}  // namespace
}  // namespace vaxo
