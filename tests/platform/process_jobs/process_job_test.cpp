#include "platform/process_jobs/process_job.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>

#include "fixtures/job_support.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/child_process.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using test::process_alive;
using test::read_lines;
using test::sh;

SpawnedJob start(const ProcessSpec& spec, JobHost& host = process_job_host()) {
  auto spawned = spawn_process_job(spec, host);
  EXPECT_TRUE(spawned.ok()) << (spawned.ok() ? "" : spawned.error());
  if (!spawned.ok()) std::abort();
  EXPECT_EQ(spawned->kind, SpawnedJob::Kind::Started);
  return std::move(spawned.value());
}

JobStopResult stop(ProcessJob& job) { return stop_process_job(job, JobStopLimits{}); }

TEST(ProcessJob, RunsInItsOwnSessionWithDefaultSignalsAndNullStdin) {
  // The test process ignores SIGPIPE and SIGINT and blocks SIGUSR1: none of it
  // may reach the child.
  SpawnedJob s = [] {
    test::ParentSignalNoise noise;
    return start(sh("grep -E '^Sig(Ign|Blk)' /proc/self/status; readlink /proc/self/fd/0; "
                    "cut -d' ' -f5,6 /proc/$$/stat; echo $$; exec sleep 30"));
  }();

  const std::string out = read_lines(s.pipes.stdout_fd.get(), 5);
  const pid_t pid = s.job->leader_pid();
  EXPECT_NE(out.find("SigBlk:\t0000000000000000\n"), std::string::npos) << out;
  // Nothing ignored, not even the two real-time signals glibc reserves (32, 33).
  EXPECT_NE(out.find("SigIgn:\t0000000000000000\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/null\n"), std::string::npos) << out;
  // Process group and session are the leader's own pid.
  EXPECT_NE(out.find(std::to_string(pid) + " " + std::to_string(pid) + "\n"), std::string::npos) << out;
  EXPECT_FALSE(s.pipes.stdin_fd.valid());
  EXPECT_EQ(fcntl(s.pipes.stdout_fd.get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  EXPECT_EQ(fcntl(s.pipes.stdout_fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  const JobStopResult r = stop(*s.job);
  EXPECT_TRUE(r.tree_confirmed);
  EXPECT_EQ(r.leader, JobStopResult::Leader::Exited);
  EXPECT_EQ(r.leader_exit_code, 1);  // ended by the job's own stop
}

TEST(ProcessJob, PassesWorkingFolderEnvironmentAndStdin) {
  for (const test::JobModeCase& mode : test::kJobModes) {
    SCOPED_TRACE(mode.name);
    std::shared_ptr<JobHost> host = test::job_host_for(mode.fallback);
    TempDir dir;
    setenv("VAXO_JOB_INHERITED", "kept", 1);
    setenv("VAXO_JOB_REPLACED", "old", 1);
    ProcessSpec spec = sh("pwd; echo \"$VAXO_JOB_INHERITED $VAXO_JOB_REPLACED $VAXO_JOB_NEW\"; cat");
    spec.cwd = dir.path().string();
    spec.env = {{"VAXO_JOB_REPLACED", "new"}, {"VAXO_JOB_NEW", "a b=c"}};
    spec.pipe_stdin = true;
    SpawnedJob s = start(spec, *host);
    ASSERT_TRUE(s.pipes.stdin_fd.valid());
    ASSERT_EQ(write(s.pipes.stdin_fd.get(), "piped\n", 6), 6);
    s.pipes.stdin_fd.reset();
    const std::string out = read_lines(s.pipes.stdout_fd.get(), 3);
    EXPECT_EQ(out, dir.path().string() + "\nkept new a b=c\npiped\n");
    unsetenv("VAXO_JOB_INHERITED");
    unsetenv("VAXO_JOB_REPLACED");
    const LeaderStatus st = wait_process_job_leader(*s.job, 5s);
    EXPECT_EQ(st.kind, LeaderStatus::Kind::Exited);
    EXPECT_EQ(st.exit_code, 0);
  }
}

TEST(ProcessJob, ReportsExitCodes) {
  struct Case {
    const char* script;
    int code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},  // another signal: 128 + its number
      {"kill -KILL $$", 128 + SIGKILL},  // SIGKILL the job did not send
  };
  for (const test::JobModeCase& mode : test::kJobModes) {
    std::shared_ptr<JobHost> host = test::job_host_for(mode.fallback);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.script);
      SpawnedJob s = start(sh(c.script), *host);
      const LeaderStatus st = wait_process_job_leader(*s.job, 5s);
      ASSERT_EQ(st.kind, LeaderStatus::Kind::Exited);
      EXPECT_EQ(st.exit_code, c.code);
      // The leader is kept (a zombie) until the job goes: its pid stays taken.
      EXPECT_EQ(test::process_state(s.job->leader_pid()), 'Z');
      EXPECT_EQ(s.job->probe_leader(), LeaderProbe::Exited);
      const pid_t pid = s.job->leader_pid();
      s.job.reset();
      // Reaped with the job (in the fallback, by the job host once it hears of it).
      EXPECT_TRUE(test::eventually([&] { return !test::process_state(pid).has_value(); }));
    }
  }
}

TEST(ProcessJob, RefusesBeforeAnythingRuns) {
  TempDir dir;
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    ProcessSpec spec;
    std::string message;
  } cases[] = {
      {ProcessSpec{missing, {"x"}, {}, {}, false}, "Failed to spawn: No such file or directory (os error 2)"},
      {ProcessSpec{dir.path().string(), {"x"}, {}, {}, false}, "Failed to spawn: Permission denied (os error 13)"},
      {ProcessSpec{"/bin/sh", {"sh", "-c", "true"}, missing, {}, false},
       "Failed to spawn: No such file or directory (os error 2)"},
      {ProcessSpec{"/bin/sh", {"sh", "-c", std::string("echo a\0b", 8)}, {}, {}, false},
       "Failed to spawn: the command contains a NUL character"},
      {ProcessSpec{"/bin/sh", {"sh", "-c", "true"}, std::string("/tmp\0x", 6), {}, false},
       "Failed to spawn: the working folder contains a NUL character"},
      {ProcessSpec{"/bin/sh", {"sh", "-c", "true"}, {}, {{"", "v"}}, false},
       "Failed to spawn: an environment variable name is empty"},
      {ProcessSpec{"/bin/sh", {"sh", "-c", "true"}, {}, {{"A=B", "v"}}, false},
       "Failed to spawn: an environment variable name contains \"=\""},
      {ProcessSpec{"/bin/sh", {"sh", "-c", "true"}, {}, {{std::string("A\0B", 3), "v"}}, false},
       "Failed to spawn: an environment variable name contains a NUL character"},
      {ProcessSpec{"/bin/sh", {"sh", "-c", "true"}, {}, {{"A", std::string("v\0w", 3)}}, false},
       "Failed to spawn: an environment variable value contains a NUL character"},
  };
  for (const test::JobModeCase& mode : test::kJobModes) {
    std::shared_ptr<JobHost> host = test::job_host_for(mode.fallback);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ": " + c.message);
      auto r = spawn_process_job(c.spec, *host);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.message);
    }
  }
}

// Pids printed by the command, one per line.
std::vector<pid_t> pids_from(SpawnedJob& s, int count) {
  auto pids = test::parse_pids(read_lines(s.pipes.stdout_fd.get(), count));
  EXPECT_EQ(static_cast<int>(pids.size()), count);
  for (pid_t p : pids) EXPECT_TRUE(process_alive(p)) << p;
  return pids;
}

TEST(ProcessJob, TerminateEndsTheWholeTreeIncludingProcessesThatLeftTheGroup) {
  // A background child in the group, a grandchild that started its own
  // session, and a child that moved to a group of its own.
  SpawnedJob s = start(sh("sleep 60 & echo $!; "
                          "setsid sh -c 'echo $$; sleep 60 & echo $!; wait' & "
                          "perl -e '$|=1; setpgrp(0,0); print \"$$\\n\"; sleep 60' & "
                          "wait"));
  std::vector<pid_t> pids = pids_from(s, 4);
  pids.push_back(s.job->leader_pid());
  const JobStopResult r = stop(*s.job);
  EXPECT_TRUE(r.tree_confirmed);
  EXPECT_EQ(r.leader, JobStopResult::Leader::Exited);
  EXPECT_EQ(r.leader_exit_code, 1);
  for (pid_t p : pids) EXPECT_FALSE(process_alive(p)) << p;
}

TEST(ProcessJob, TerminateFindsAnOrphanThatStillHoldsTheOutputPipes) {
  // The leader exits at once; its grandchild left the session and was
  // reparented, so only the pipe it holds ties it to the command; one also
  // drops the job's token from its environment.
  const char* scripts[] = {
      "setsid sh -c 'echo $$; exec sleep 60' &",
      "env -u VAXO_JOB setsid sh -c 'sleep 60 & echo $!'",
  };
  for (const test::JobModeCase& mode : test::kJobModes) {
    std::shared_ptr<JobHost> host = test::job_host_for(mode.fallback);
    for (const char* script : scripts) {
      SCOPED_TRACE(std::string(mode.name) + ": " + script);
      SpawnedJob s = start(sh(script), *host);
      const std::vector<pid_t> pids = pids_from(s, 1);
      ASSERT_EQ(wait_process_job_leader(*s.job, 5s).kind, LeaderStatus::Kind::Exited);
      ASSERT_TRUE(test::eventually([&] { return test::process_stat_field(pids[0], 4) != s.job->leader_pid(); }));
      const JobStopResult r = stop(*s.job);
      EXPECT_TRUE(r.tree_confirmed);
      EXPECT_EQ(r.leader_exit_code, 0);  // it had exited on its own before the stop
      EXPECT_FALSE(process_alive(pids[0]));
      ::kill(pids[0], SIGKILL);  // should it have survived, it goes now
    }
  }
}

TEST(ProcessJob, StopReportsEachHalfAndProbesARunningLeader) {
  SpawnedJob s = start(sh("exec sleep 60"));
  EXPECT_EQ(s.job->leader_status().kind, LeaderStatus::Kind::Running);
  EXPECT_EQ(s.job->probe_leader(), LeaderProbe::Running);
  std::vector<JobHalf> halves;
  const JobStopResult r = stop_process_job(*s.job, JobStopLimits{}, [&](JobHalf h) { halves.push_back(h); });
  EXPECT_TRUE(r.tree_confirmed);
  ASSERT_EQ(halves.size(), 2u);
  EXPECT_NE(halves[0], halves[1]);
  EXPECT_EQ(s.job->probe_leader(), LeaderProbe::Exited);
}

}  // namespace
}  // namespace vaxo
