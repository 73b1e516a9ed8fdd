// Terminal sessions on real pseudo-terminals: output and the exit notice,
// input, resize, kill, refusals, grandchildren that hold the terminal, and the
// stop at exit.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "bridge/terminals/pty_commands.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "bridge/update_gate.hpp"
#include "fixtures/job_support.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/terminal_fixture.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using testing_pty::eventually;
using testing_pty::open_pty_masters;
using testing_pty::RecordingChannel;

class PtySessionTest : public testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test left open ends here, so no session outlives its test.
    {
      auto fields = manager.lock();
      stop_all_pty_sessions(*fields, 10s);
    }
    EXPECT_EQ(table_size(), 0u);
  }

  std::shared_ptr<RecordingChannel> open(const std::string& id, const std::string& command, Json extra = Json::object(),
                                         Result<Json>* answer = nullptr) {
    Json operation = {{"type", "pty_create"}, {"sessionId", id}, {"command", command}};
    for (auto it = extra.begin(); it != extra.end(); ++it) operation[it.key()] = it.value();
    auto channel = std::make_shared<RecordingChannel>();
    Result<Json> r = run_approved_pty_create(manager, operation, channel, options);
    if (answer) {
      *answer = r;
    } else {
      EXPECT_TRUE(r.ok()) << r.error();
    }
    return channel;
  }

  Status input(const std::string& id, const std::string& data) {
    return run_approved_pty_input(manager, {{"type", "pty_input"}, {"sessionId", id}, {"data", data}});
  }

  Status resize(const std::string& id, int cols, int rows) {
    return run_approved_pty_resize(manager, {{"type", "pty_resize"}, {"sessionId", id}, {"cols", cols}, {"rows", rows}});
  }

  std::size_t table_size() { return manager.lock()->sessions->lock()->size(); }
  bool in_table(const std::string& id) { return manager.lock()->sessions->lock()->contains(id); }
  static std::uint64_t active_slots() { return desktop_update_gate().snapshot().active_operations; }

  PtyManager manager;
  PtyCreateOptions options;
};

TEST(PtyReaderFailure, WarnsWithTheDescriptionOfTheErrorsKind) {
  struct Case {
    int os_errno;
    const char* text;
  } cases[] = {
      {EPIPE, "PTY reader failed: broken pipe"},
      {ENOENT, "PTY reader failed: entity not found"},
      {EACCES, "PTY reader failed: permission denied"},
      {EBADF, "PTY reader failed: uncategorized error"},
  };
  for (const auto& c : cases) EXPECT_EQ(pty_reader_failure_text(c.os_errno), c.text) << c.os_errno;
}

TEST_F(PtySessionTest, OutputThenOneExitNoticeThenNothing) {
  Result<Json> answer = err("");
  auto channel = open("s1", "printf 'a\\nb'; exit 3", Json::object(), &answer);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump().substr(0, 7), "{\"pid\":");
  EXPECT_GT((*answer)["pid"].get<int>(), 0);
  EXPECT_EQ((*answer)["session_id"], "s1");

  std::optional<Json> notice = channel->wait_exit();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ((*notice)["exitCode"], 3);
  EXPECT_EQ((*notice)["sessionId"], "s1");
  // The terminal turned "\n" into "\r\n".
  EXPECT_EQ(channel->output(), "a\r\nb");
  // The reader has ended and every master descriptor is closed...
  EXPECT_TRUE(eventually([] { return open_pty_masters() == 0; }));
  // ...so nothing can follow the notice.
  auto messages = channel->messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_TRUE(messages.back().is_exit);
  EXPECT_EQ(channel->exit_notices(), 1);
  EXPECT_FALSE(in_table("s1"));
  EXPECT_EQ(input("s1", "x").error(), "Session 's1' not found");
}

TEST_F(PtySessionTest, ExitCodes) {
  struct Case {
    const char* command;
    int expected;
  } cases[] = {
      {"exit 0", 0},
      {"exit 300", 44},           // the status is eight bits
      {"kill -TERM $$", 143},     // killed by a signal that is not our stop
      {"kill -KILL $$", 137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto channel = open("codes", c.command);
    std::optional<Json> notice = channel->wait_exit();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ((*notice)["exitCode"], c.expected);
  }
}

TEST_F(PtySessionTest, EmptyCommandOpensAnInteractiveShell) {
  TempDir home;  // no start-up files of the machine's user
  auto channel = open("shell", "", {{"env", {{"HOME", home.path().string()}}}});
  ASSERT_TRUE(input("shell", "exit 7\n").ok());
  std::optional<Json> notice = channel->wait_exit();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ((*notice)["exitCode"], 7);
}

TEST_F(PtySessionTest, CutCharacterAtTheEndBecomesOneReplacementBeforeTheNotice) {
  auto channel = open("cut", "printf 'a\\342\\202'");
  ASSERT_TRUE(channel->wait_exit().has_value());
  EXPECT_EQ(channel->output(), "a\xEF\xBF\xBD");
  auto messages = channel->messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[messages.size() - 2].text, "\xEF\xBF\xBD");
  EXPECT_TRUE(messages.back().is_exit);
}

TEST_F(PtySessionTest, ChildRunsInItsOwnTerminalSession) {
  // The default TERM applies only when the program's own environment has none.
  const char* own_term = std::getenv("TERM");
  const std::optional<std::string> saved_term = own_term ? std::optional<std::string>(own_term) : std::nullopt;
  ::unsetenv("TERM");
  TempDir dir;
  const std::filesystem::path work = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(work / "home");
  const std::string script =
      "test -t 0 && test -t 1 && test -t 2 && echo tty:ok; "
      "echo ctty:ok > /dev/tty; "
      "echo pwd:$(pwd -P); echo term:$TERM; echo foo:$FOO; "
      "echo fds:$(ls /proc/self/fd | tr '\\n' ' '); "
      "grep -E '^Sig(Blk|Ign)' /proc/self/status";
  struct Case {
    Json extra;
    std::string pwd, term;
  } cases[] = {
      {{{"cwd", work.string()}, {"env", {{"FOO", "bar"}}}}, work.string(), "xterm-256color"},
      // A missing folder is no error: the session starts at HOME.
      {{{"cwd", (work / "missing").string()}, {"env", {{"FOO", "bar"}, {"HOME", (work / "home").string()}}}},
       (work / "home").string(), "xterm-256color"},
      {{{"env", {{"FOO", "bar"}, {"HOME", (work / "home").string()}, {"TERM", "dumb"}}}}, (work / "home").string(),
       "dumb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto channel = open("env", script, c.extra);
    ASSERT_TRUE(channel->wait_exit().has_value());
    const std::string out = channel->output();
    EXPECT_NE(out.find("tty:ok"), std::string::npos) << out;
    EXPECT_NE(out.find("ctty:ok"), std::string::npos) << out;  // /dev/tty opens: the slave is the controlling terminal
    EXPECT_NE(out.find("pwd:" + c.pwd + "\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("term:" + c.term + "\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("foo:bar\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("fds:0 1 2 3\r\n"), std::string::npos) << out;  // 3 is ls's own listing
    // This test program ignores SIGPIPE; the child must not inherit that.
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    EXPECT_NE(out.find("SigIgn:\t0000000000000000"), std::string::npos) << out;
  }
  if (saved_term) ::setenv("TERM", saved_term->c_str(), 1);
}

TEST_F(PtySessionTest, CatEchoesInput) {
  auto channel = open("cat", "cat");
  ASSERT_TRUE(input("cat", "hello\n").ok());
  // The terminal's echo, then cat's copy of the line.
  EXPECT_TRUE(channel->wait_output_contains("hello\r\nhello\r\n")) << channel->output();
  EXPECT_TRUE(input("cat", "").ok());
  ASSERT_TRUE(input("cat", "\x04").ok());  // end of file for cat
  std::optional<Json> notice = channel->wait_exit();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ((*notice)["exitCode"], 0);
}

TEST_F(PtySessionTest, InputLargerThanTheTerminalBufferWaitsForRoom) {
  // The write outgrows what the terminal holds, so it must wait for the child
  // to read; it completes once the child has drained it.
  auto channel = open("big", "stty -echo -icanon; echo ready; head -c 200000 > /dev/null; echo drained");
  ASSERT_TRUE(channel->wait_output_contains("ready"));
  ASSERT_TRUE(input("big", std::string(200000, 'x')).ok());
  EXPECT_TRUE(channel->wait_output_contains("drained"));
}

// Whether thread `tid` of this process sits in poll(2).
bool waiting_in_poll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_poll || number == SYS_ppoll;
}

TEST_F(PtySessionTest, InputStuckOnAFullTerminalEndsWithTheKill) {
  auto channel = open("stuck", "stty -echo -icanon; echo ready; sleep 100");
  ASSERT_TRUE(channel->wait_output_contains("ready"));
  std::atomic<pid_t> writer_tid{0};
  Status written;
  std::thread writer([&] {
    writer_tid = static_cast<pid_t>(::gettid());
    written = input("stuck", std::string(1 << 20, 'x'));
  });
  // Once the write waits for room that never comes, only the kill frees it.
  EXPECT_TRUE(eventually([&] { return writer_tid != 0 && waiting_in_poll(writer_tid); }));
  EXPECT_TRUE(execute_pty_kill(manager, "stuck").ok());
  writer.join();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error(), "Failed to write to PTY: the terminal session is closing");
  ASSERT_TRUE(channel->wait_exit().has_value());
}

TEST_F(PtySessionTest, ResizeReachesTheChild) {
  auto channel = open("size", "stty size; read line; stty size", {{"cols", 50}, {"rows", 20}});
  EXPECT_TRUE(channel->wait_output_contains("20 50\r\n"));
  ASSERT_TRUE(resize("size", 100, 30).ok());
  ASSERT_TRUE(input("size", "\n").ok());
  EXPECT_TRUE(channel->wait_output_contains("30 100\r\n")) << channel->output();
  ASSERT_TRUE(channel->wait_exit().has_value());
}

TEST_F(PtySessionTest, KillTwiceEndsTheSessionOnce) {
  auto channel = open("k", "sleep 100");
  Json kill = {{"type", "pty_kill"}, {"sessionId", "k"}};
  EXPECT_TRUE(run_approved_pty_kill(manager, kill).ok());
  EXPECT_TRUE(execute_pty_kill(manager, "k").ok());
  std::optional<Json> notice = channel->wait_exit();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ((*notice)["exitCode"], 1);  // ended by our own stop
  EXPECT_TRUE(execute_pty_kill(manager, "k").ok());
  EXPECT_TRUE(eventually([] { return open_pty_masters() == 0; }));
  EXPECT_EQ(channel->exit_notices(), 1);
}

TEST_F(PtySessionTest, UnknownSessionIds) {
  EXPECT_EQ(input("nope", "x").error(), "Session 'nope' not found");
  EXPECT_EQ(resize("nope", 80, 24).error(), "Session 'nope' not found");
  EXPECT_TRUE(run_approved_pty_kill(manager, {{"type", "pty_kill"}, {"sessionId", "nope"}}).ok());
  EXPECT_TRUE(execute_pty_kill(manager, "nope").ok());
}

TEST_F(PtySessionTest, DuplicateIdRefusedWhileOpenReusableAfterExit) {
  auto first = open("dup", "read line; exit 5");
  Result<Json> second = err("");
  auto refused = open("dup", "echo second", Json::object(), &second);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "Session 'dup' already exists");

  ASSERT_TRUE(input("dup", "\n").ok());
  std::optional<Json> notice = first->wait_exit();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ((*notice)["exitCode"], 5);
  // The entry goes before the notice is sent: the id is free at once.
  auto third = open("dup", "echo third");
  ASSERT_TRUE(third->wait_exit().has_value());
  EXPECT_NE(third->output().find("third"), std::string::npos);
  EXPECT_TRUE(refused->messages().empty());
}

TEST_F(PtySessionTest, RefusedCreateLeavesNoTraceAndTheGateAsItWas) {
  auto holder = open("held", "sleep 100");  // an open session, so the count is not zero
  const int masters = open_pty_masters();
  TempDir dir;
  struct Case {
    const char* name;
    std::string id, command;
    Json extra;
    std::optional<CommandShell> shell;
    std::string error_prefix;
  } cases[] = {
      {"duplicate", "held", "true", Json::object(), std::nullopt, "Session 'held' already exists"},
      {"shell is a folder", "f", "true", Json::object(), CommandShell{dir.path().string(), "-c"},
       "Failed to spawn command: Permission denied (os error 13)"},
      {"NUL in the command", "n", std::string("echo a\0b", 8), Json::object(), std::nullopt,
       "Failed to spawn command: "},
      {"bad environment name", "e", "true", {{"env", {{"A=B", "1"}}}}, std::nullopt, "Failed to spawn command: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.shell = c.shell;
    const std::uint64_t before = active_slots();
    const std::size_t sessions_before = table_size();
    Result<Json> answer = err("");
    auto channel = open(c.id, c.command, c.extra, &answer);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().substr(0, c.error_prefix.size()), c.error_prefix) << answer.error();
    EXPECT_EQ(active_slots(), before);
    EXPECT_EQ(table_size(), sessions_before);
    EXPECT_TRUE(channel->messages().empty());
  }
  options.shell.reset();
  EXPECT_EQ(open_pty_masters(), masters);  // nothing of the refused ones is left open
}

TEST_F(PtySessionTest, InstallingUpdateRefusesCreate) {
  ASSERT_TRUE(desktop_update_gate().begin_update_install().ok());
  Result<Json> answer = err("");
  open("u", "true", Json::object(), &answer);
  desktop_update_gate().end_update_install();
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), kUpdateInstalling);
  EXPECT_EQ(table_size(), 0u);
}

TEST_F(PtySessionTest, SessionHoldsAGateSlotUntilItsEntryGoes) {
  const std::uint64_t before = active_slots();
  auto channel = open("slot", "read line");
  EXPECT_EQ(active_slots(), before + 1);
  ASSERT_TRUE(input("slot", "\n").ok());
  ASSERT_TRUE(channel->wait_exit().has_value());
  EXPECT_EQ(active_slots(), before);
}

// A background process that keeps the terminal open must not keep the
// session's reader (and so its exit notice) waiting. The grace for the reader
// is set far beyond the wait, so the notice arrives only if the reader ends by
// itself.
TEST_F(PtySessionTest, BackgroundHolderOfTheTerminalDoesNotHoldTheSession) {
  options.timings.reader_grace = 60s;
  const char* commands[] = {
      "sleep 100 & echo bg:$!",
      "(trap '' HUP; exec sleep 100) & echo bg:$!",  // survives the hang-up
      "setsid sleep 100 & echo bg:$!",               // another session, still holding the terminal
  };
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    auto channel = open("bg", command);
    std::optional<Json> notice = channel->wait_exit(10s);
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ((*notice)["exitCode"], 0);
    EXPECT_TRUE(eventually([] { return open_pty_masters() == 0; }));
    const std::string out = channel->output();
    const auto at = out.find("bg:");
    ASSERT_NE(at, std::string::npos) << out;
    const pid_t pid = std::stoi(out.substr(at + 3));
    ::kill(pid, SIGKILL);  // what survived is left to the test to clean up
  }
}

// Output that never pauses keeps the reader busy past its grace: the notice
// is sent anyway and is still the last message.
TEST_F(PtySessionTest, BusyReaderPastItsGraceStillEndsWithTheNotice) {
  options.timings.reader_grace = 200ms;
  auto channel = open("busy", "(trap '' HUP; exec yes tick) & echo bg:$!");
  channel->delay_every_send(5ms);
  ASSERT_TRUE(channel->wait_exit(10s).has_value());
  EXPECT_TRUE(eventually([] { return open_pty_masters() == 0; }));
  auto messages = channel->messages();
  EXPECT_TRUE(messages.back().is_exit);
  EXPECT_EQ(channel->exit_notices(), 1);
}

TEST_F(PtySessionTest, FailedDeliveryEndsTheSession) {
  auto channel = std::make_shared<RecordingChannel>();
  channel->refuse_everything();
  Result<Json> r = run_approved_pty_create(
      manager, {{"type", "pty_create"}, {"sessionId", "gone"}, {"command", "echo hi; sleep 100"}}, channel, options);
  ASSERT_TRUE(r.ok()) << r.error();
  // The first chunk fails, the kill follows, and the notice is still tried.
  EXPECT_TRUE(channel->wait_attempts(2));
  EXPECT_TRUE(eventually([&] { return !in_table("gone"); }));
}

// Without a cgroup, a session whose command stopped its reaper: the kill is
// answered, the reaper is found stopped and killed, what the session started
// goes, and the exit notice comes.
TEST_F(PtySessionTest, KillWithAStoppedReaperEndsTheSessionAndItsProcesses) {
  std::shared_ptr<JobHost> host = test::job_host_for(true);
  options.jobs = host.get();
  auto channel = open("stopped", "sleep 600 & echo \"pids $$ $! \"; kill -STOP $PPID; wait");
  std::vector<pid_t> pids;
  ASSERT_TRUE(eventually([&] {
    const std::string out = channel->output();
    const auto at = out.find("pids ");
    return at != std::string::npos && (pids = test::parse_pids(out.substr(at + 5))).size() == 2 &&
           out.find(' ', out.find(' ', at + 5) + 1) != std::string::npos;
  }));
  EXPECT_TRUE(execute_pty_kill(manager, "stopped").ok());
  EXPECT_TRUE(channel->wait_exit().has_value()) << "no exit notice";
  for (pid_t p : pids) EXPECT_TRUE(eventually([&] { return !test::process_alive(p); })) << p << " ran on";
  for (pid_t p : pids) ::kill(p, SIGKILL);
  options.jobs = nullptr;
}

TEST_F(PtySessionTest, StopAllEmptiesTheTable) {
  std::vector<std::shared_ptr<RecordingChannel>> channels;
  for (const char* id : {"a", "b", "c"}) channels.push_back(open(id, "sleep 100"));
  ASSERT_EQ(table_size(), 3u);
  {
    auto fields = manager.lock();
    stop_all_pty_sessions(*fields, 2s);
  }
  EXPECT_EQ(table_size(), 0u);
  for (auto& channel : channels) {
    std::optional<Json> notice = channel->wait_exit();
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ((*notice)["exitCode"], 1);
  }
}

// Makes a lock poisoned, as a holder that failed inside it would.
template <class M>
void poison(M& mutex) {
  try {
    auto held = mutex.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
}

TEST(PtyLocks, PoisonedLocksAreReportedAndTouchNothing) {
  const std::string poisoned = "Lock poisoned: poisoned lock: another task failed inside";
  auto channel = std::make_shared<RecordingChannel>();
  for (bool table_lock : {false, true}) {
    SCOPED_TRACE(table_lock ? "sessions lock" : "PtyManager lock");
    PtyManager manager;
    PtySessionsRef sessions = manager.lock()->sessions;
    if (table_lock) {
      poison(*sessions);
    } else {
      poison(manager);
    }
    const std::uint64_t before = desktop_update_gate().snapshot().active_operations;
    Result<Json> created = run_approved_pty_create(
        manager, {{"type", "pty_create"}, {"sessionId", "p"}, {"command", "true"}}, channel);
    EXPECT_EQ(created.ok() ? "" : created.error(), poisoned);
    EXPECT_EQ(desktop_update_gate().snapshot().active_operations, before);
    EXPECT_EQ(run_approved_pty_input(manager, {{"type", "pty_input"}, {"sessionId", "p"}, {"data", ""}}).error(),
              poisoned);
    EXPECT_EQ(
        run_approved_pty_resize(manager, {{"type", "pty_resize"}, {"sessionId", "p"}, {"cols", 1}, {"rows", 1}})
            .error(),
        poisoned);
    EXPECT_EQ(execute_pty_kill(manager, "p").error(), poisoned);
    if (table_lock) {
      EXPECT_EQ(raise_pty_kill_flag(sessions, "p").error(), poisoned);
      auto fields = manager.lock();
      stop_all_pty_sessions(*fields, 10s);  // ends at once
    }
  }
  EXPECT_TRUE(channel->messages().empty());
}

}  // namespace
}  // namespace vaxo
