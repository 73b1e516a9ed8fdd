// Commands and terminals whose processes try to escape their job, stopped in
// every way a user can stop them (cancel, a page reload, the exit sequence, a
// terminal kill), in both modes of the job host. A stop reported as confirmed
// must leave nothing of the command alive.

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "bridge/terminals/pty_commands.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/job_support.hpp"
#include "fixtures/terminal_fixture.hpp"
#include "shell/lifecycle/exit_sequence.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/stream_command_fixture.hpp"
#include "support/uuid.hpp"

namespace vaxo {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct Shape {
  const char* name;
  // Runs with $P, a file to append pids to; the leader writes its own first.
  const char* script;
  std::size_t pids;  // how many the script writes, the leader's included
};

constexpr const char* kBomb =
    "export B='d=$1; if [ \"$d\" -gt 0 ]; then sh -c \"$B\" x $((d-1)) & sh -c \"$B\" x $((d-1)) & fi; "
    "echo $$ >>\"$P\"; exec sleep 300'; sh -c \"$B\" x 6 & wait";

const Shape kShapes[] = {
    {"setsid child on /dev/null, parent alive",
     "setsid sh -c 'echo $$ >>\"$P\"; exec sleep 300' </dev/null >/dev/null 2>&1 & wait", 2},
    {"double-forked setsid daemon holding no pipe",
     "( setsid sh -c 'echo $$ >>\"$P\"; exec sleep 300' </dev/null >/dev/null 2>&1 & ); exec sleep 300", 2},
    {"daemon in the group", "sh -c 'echo $$ >>\"$P\"; exec sleep 300' </dev/null >/dev/null 2>&1 & exec sleep 300", 2},
    {"orphan holding the pipes", "( sh -c 'echo $$ >>\"$P\"; exec sleep 300' & ); exec sleep 300", 2},
    {"fork bomb bounded to 200 processes", kBomb, 1 + 127},
    {"ignores SIGTERM and SIGHUP",
     "( setsid sh -c 'trap \"\" TERM HUP; echo $$ >>\"$P\"; exec sleep 300' </dev/null >/dev/null 2>&1 & ); "
     "trap '' TERM HUP; exec sleep 300",
     2},
    {"drops its environment and leaves the session",
     "( env -i setsid sh -c 'echo $$ >>\"$1\"; exec sleep 300' x \"$P\" </dev/null >/dev/null 2>&1 & ); exec sleep 300",
     2},
};

// How long a stop may wait for the tree to empty: a deadline a loaded machine
// can meet (an emptied tree ends the wait at once).
constexpr std::chrono::milliseconds kTreeLimit = 5000ms;

std::string with_leader(const char* script) { return std::string("echo $$ >>\"$P\"; ") + script; }

// Waits until the shape has written all its pids.
std::vector<pid_t> await_pids(const std::string& file, std::size_t count) {
  std::vector<pid_t> pids;
  EXPECT_TRUE(eventually([&] { return (pids = pids_in(file)).size() >= count; }, 10s))
      << "only " << pids.size() << " of " << count << " processes started";
  return pids;
}

// What a stop left: asserts the rule, kills survivors so no case leaks into the next.
void expect_stop_held(bool confirmed, bool must_confirm, const std::vector<pid_t>& pids, const std::string& mark) {
  std::vector<pid_t> alive;
  for (pid_t p : pids) {
    if (process_alive(p)) alive.push_back(p);
  }
  for (pid_t p : live_processes_marked("VAXO_TEST_MARK", mark)) {
    if (std::find(alive.begin(), alive.end(), p) == alive.end()) alive.push_back(p);
  }
  if (must_confirm) {
    EXPECT_TRUE(confirmed) << "the stop was not confirmed";
  }
  // Never confirmed while anything of the command is alive.
  if (confirmed) {
    EXPECT_TRUE(alive.empty()) << alive.size() << " processes survived a confirmed stop";
  }
  for (pid_t p : alive) ::kill(p, SIGKILL);
}

enum class StreamStop { Cancel, Reload, Exit };

class Containment : public StreamCommandTest {
 protected:
  void run_streams(StreamStop way) {
    for (const JobModeCase& mode : kJobModes) {
      std::shared_ptr<JobHost> host = job_host_for(mode.fallback);
      ASSERT_EQ(host->mode(), mode.fallback ? JobMode::Fallback : JobMode::Cgroup);
      HostLauncher launcher(host);
      env.launcher = &launcher;
      for (const Shape& shape : kShapes) {
        SCOPED_TRACE(std::string(mode.name) + ": " + shape.name);
        env.stop_limits.tree = kTreeLimit;
        reset_state();
        TempDir dir;
        const std::string file = (dir.path() / "pids").string();
        const std::string mark = Uuid::new_v4().simple();
        Json message = command("escape", with_leader(shape.script));
        message["env"] = {{"P", file}, {"VAXO_TEST_MARK", mark}};
        CommandCall call = start(std::move(message));
        const std::vector<pid_t> pids = await_pids(file, shape.pids);

        bool confirmed = false;
        if (way == StreamStop::Cancel) {
          confirmed = cancel_stream_command(*lifecycle, "escape");
        } else if (way == StreamStop::Reload) {
          PageGenerationChange change = lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
          confirmed = wait_streams_stopped(change.stopping, SteadyClock::now() + 10s) == StreamsStopped::Confirmed;
        } else {
          ManagedStates states;
          states.manage(lifecycle);
          run_exit_sequence(states, ExitTimings{200ms, 5s, 200ms});
        }
        EXPECT_TRUE(call.wait().ok);
        if (way == StreamStop::Exit) confirmed = !lifecycle->fence().has_value();
        // A stop that was not confirmed arms the fence, whichever way it came.
        EXPECT_EQ(lifecycle->fence().has_value(), !confirmed);
        expect_stop_held(confirmed, true, pids, mark);
        EXPECT_TRUE(eventually([] { return zombies_below(::getpid()).empty(); })) << "a zombie was left";
        if (!mode.fallback) {
          EXPECT_TRUE(eventually([&] { return host->groups()->leaves().empty(); })) << "the job's group was kept";
        }
      }
      env.launcher = nullptr;
    }
  }
};

TEST_F(Containment, CancelEndsEveryShape) { run_streams(StreamStop::Cancel); }
TEST_F(Containment, ReloadEndsEveryShape) { run_streams(StreamStop::Reload); }
TEST_F(Containment, ExitSequenceEndsEveryShape) { run_streams(StreamStop::Exit); }

TEST(ContainmentTerminal, KillEndsEveryShapeAndTheShellsBackgroundJobs) {
  struct TerminalShape {
    const char* name;
    std::string command;  // empty: an interactive shell
    std::string input;    // typed into the session once it runs
    std::size_t pids;
  };
  std::vector<TerminalShape> shapes;
  for (const Shape& s : kShapes) shapes.push_back({s.name, with_leader(s.script), "", s.pids});
  shapes.push_back({"an interactive shell's background job", "",
                    "sleep 4242 & echo $! >>\"$P\"; echo $$ >>\"$P\"\n", 2});

  for (const JobModeCase& mode : kJobModes) {
    std::shared_ptr<JobHost> host = job_host_for(mode.fallback);
    for (const TerminalShape& shape : shapes) {
      SCOPED_TRACE(std::string(mode.name) + ": " + shape.name);
      TempDir dir;
      const std::string file = (dir.path() / "pids").string();
      const std::string mark = Uuid::new_v4().simple();
      auto manager = std::make_shared<PtyManager>();
      auto channel = std::make_shared<testing_pty::RecordingChannel>();
      PtyCreateOptions options;
      options.shell = CommandShell{"/bin/bash", "-c"};
      options.jobs = host.get();
      options.timings.stop.tree = kTreeLimit;
      // HOME in the temporary folder: no start-up files of the machine's user
      // (an interactive shell would run them before it reads its input).
      const Json op = {{"type", "pty_create"}, {"sessionId", "t"}, {"command", shape.command},
                       {"env", {{"P", file}, {"VAXO_TEST_MARK", mark}, {"HOME", dir.path().string()}}}};
      ASSERT_TRUE(run_approved_pty_create(*manager, op, channel, options).ok());
      if (!shape.input.empty()) {
        ASSERT_TRUE(run_approved_pty_input(*manager, {{"type", "pty_input"}, {"sessionId", "t"}, {"data", shape.input}}));
      }
      const std::vector<pid_t> pids = await_pids(file, shape.pids);

      ASSERT_TRUE(raise_pty_kill_flag(manager->lock()->sessions, "t"));
      const std::optional<Json> notice = channel->wait_exit();
      ASSERT_TRUE(notice.has_value());
      EXPECT_EQ((*notice)["exitCode"], 1);
      // Terminals report no confirmation; nothing of the session may be left.
      expect_stop_held(true, false, pids, mark);
      EXPECT_TRUE(eventually([] { return zombies_below(::getpid()).empty(); })) << "a zombie was left";
      if (!mode.fallback) {
        EXPECT_TRUE(eventually([&] { return host->groups()->leaves().empty(); })) << "the session's group was kept";
      }
    }
  }
}

}  // namespace
}  // namespace vaxo
