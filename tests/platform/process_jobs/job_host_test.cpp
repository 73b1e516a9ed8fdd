// The fallback mode's job host: the program never adopts an orphan (what it
// launches outside its jobs is never left a zombie), the host holds and reaps
// what the jobs leave, and it ends with the program.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <atomic>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/job_support.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process_jobs/host_process.hpp"
#include "platform/process_jobs/wire.hpp"
#include "platform/terminals/pty.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using namespace test;

// A command that leaves `sleep <seconds>` running in the background and ends
// by itself: the job, once its leader's end was seen, and what it left.
struct LeftBehind {
  SpawnedJob spawned;
  pid_t left = -1;
};
LeftBehind spawn_leaving_a_sleep(JobHost& host, const char* seconds) {
  LeftBehind r;
  auto spawned = spawn_process_job(sh(std::string("sleep ") + seconds + " >/dev/null 2>&1 & echo $!; exit 0"), host);
  EXPECT_TRUE(spawned.ok()) << spawned.error();
  if (!spawned.ok()) return r;
  r.spawned = std::move(*spawned);
  const std::vector<pid_t> left = parse_pids(read_lines(r.spawned.pipes.stdout_fd.get(), 1));
  EXPECT_EQ(left.size(), 1u);
  if (left.size() == 1) r.left = left[0];
  return r;
}

TEST(JobHostProcess, TheProgramIsNeverASubreaper) {
  for (const JobModeCase& mode : kJobModes) {
    SCOPED_TRACE(mode.name);
    std::shared_ptr<JobHost> host = job_host_for(mode.fallback);
    int subreaper = -1;
    ASSERT_EQ(::prctl(PR_GET_CHILD_SUBREAPER, &subreaper, 0, 0, 0), 0);
    EXPECT_EQ(subreaper, 0);
    if (mode.fallback) {
      ASSERT_TRUE(host->link()) << "no job host was started";
      EXPECT_EQ(process_stat_field(host->link()->host_pid(), 4), ::getpid());
    }
  }
}

// The host costs the start-up nothing: opening the fallback starts no
// process; the first job starts the host, and the next jobs share it.
TEST(JobHostProcess, TheHostStartsWithTheFirstJob) {
  const auto own_hosts = [] {
    std::vector<pid_t> mine;
    for (pid_t pid : live_processes_marked(std::string(kJobHostMarker), "1")) {
      if (process_stat_field(pid, 4) == ::getpid()) mine.push_back(pid);
    }
    return mine;
  };
  std::shared_ptr<JobHost> host = job_host_for(true);
  // (A host of an earlier test may still be on its way out.)
  EXPECT_TRUE(eventually([&] { return own_hosts().empty(); })) << "a job host was started before any job";
  for (int n = 0; n < 2; ++n) {
    Result<SpawnedJob> job = spawn_process_job(sh("exit 0"), *host);
    ASSERT_TRUE(job.ok()) << job.error();
    wait_process_job_leader(*job->job, 10s);
  }
  const std::vector<pid_t> hosts = own_hosts();
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0], host->link()->host_pid());
}

// The opener's launch: GLib's double fork leaves the launched program
// without a parent of ours; when it ends, nothing of ours may hold it a zombie.
TEST(JobHostProcess, AProgramLaunchedLikeTheOpenerLeavesNoZombie) {
  std::shared_ptr<JobHost> host = job_host_for(true);
  TempDir dir;
  const std::string file = (dir.path() / "pid").string();
  const std::string script = "echo $$ >'" + file + "'.part && mv '" + file + "'.part '" + file + "'";
  gchar* argv[] = {const_cast<gchar*>("/bin/sh"), const_cast<gchar*>("-c"), const_cast<gchar*>(script.c_str()),
                   nullptr};
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error))
      << (error ? error->message : "");
  std::vector<pid_t> pids;
  ASSERT_TRUE(eventually([&] { return !(pids = pids_in(file)).empty(); }, 10s));
  EXPECT_TRUE(eventually([&] { return !process_state(pids[0]).has_value(); }, 10s))
      << "the launched program stayed as " << process_state(pids[0]).value_or('?') << " with parent "
      << process_stat_field(pids[0], 4).value_or(-1);
}

// A command that backgrounds a grandchild and ends: the grandchild comes to
// its job's reaper (a child of the job host), not to the program, is still
// killed with the job, and nothing is left a zombie once the job and then the
// host are gone.
TEST(JobHostProcess, ABackgroundedGrandchildStaysContainedAndIsReaped) {
  std::shared_ptr<JobHost> host = job_host_for(true);
  ASSERT_TRUE(host->link());
  const pid_t host_pid = host->link()->host_pid();
  LeftBehind run = spawn_leaving_a_sleep(*host, "30");
  ASSERT_GT(run.left, 0);
  const LeaderStatus status = wait_process_job_leader(*run.spawned.job, 5s);
  ASSERT_EQ(status.kind, LeaderStatus::Kind::Exited);
  EXPECT_EQ(status.exit_code, 0);
  // The leader's zombie is held by the reaper, the host's child.
  const std::optional<long long> reaper = process_stat_field(run.spawned.job->leader_pid(), 4);
  ASSERT_TRUE(reaper.has_value());
  EXPECT_EQ(process_stat_field(static_cast<pid_t>(*reaper), 4), host_pid);
  EXPECT_TRUE(eventually([&] { return process_stat_field(run.left, 4) == *reaper; }))
      << "the orphan went to " << process_stat_field(run.left, 4).value_or(-1);

  const JobStopResult stopped = stop_process_job(*run.spawned.job, JobStopLimits{});
  EXPECT_TRUE(stopped.tree_confirmed);
  EXPECT_EQ(stopped.leader_exit_code, 0);
  EXPECT_FALSE(process_alive(run.left));
  const pid_t leader = run.spawned.job->leader_pid();
  EXPECT_EQ(process_state(leader), 'Z');  // kept until the job goes, so its pid names no one else
  run.spawned.job.reset();
  EXPECT_TRUE(eventually([&] { return !process_state(run.left) && !process_state(leader); }))
      << "left unreaped by the host";
  EXPECT_TRUE(zombies_below(::getpid()).empty());

  host.reset();  // the last holder of the link: the host ends and is collected
  EXPECT_TRUE(eventually([&] { return !process_state(host_pid).has_value(); })) << "the host stayed";
  EXPECT_TRUE(zombies_below(::getpid()).empty());
}

// An orphan that ends while its job's leader is held (ended, not yet
// released) is reaped all the same, without waiting for the job to go.
TEST(JobHostProcess, AnOrphanEndingBehindAHeldLeaderIsReapedWhileTheJobLives) {
  std::shared_ptr<JobHost> host = job_host_for(true);
  ASSERT_TRUE(host->link());
  LeftBehind run = spawn_leaving_a_sleep(*host, "0.3");
  ASSERT_GT(run.left, 0);
  ASSERT_EQ(wait_process_job_leader(*run.spawned.job, 5s).kind, LeaderStatus::Kind::Exited);
  EXPECT_TRUE(eventually([&] { return !process_state(run.left).has_value(); }, 10s))
      << "the orphan stayed as " << process_state(run.left).value_or('?');
  EXPECT_EQ(process_state(run.spawned.job->leader_pid()), 'Z');  // still held for the job
}

// A job whose job host or reaper was killed (by the OOM killer, or by a
// command: its parent is the reaper) is lost: it is stopped at once, the stop
// is confirmed once nothing of it is left, and the next job runs under a new
// host. The command left a daemon behind that dropped the job's token and
// left its session. With both lost, nothing can prove the job empty.
TEST(JobHostProcess, AJobThatLosesItsHostOrReaperIsStoppedAndConfirmed) {
  struct Case {
    const char* name;
    const char* then;  // what the command does once everything runs
    bool kill_host;    // the test kills the host
    bool kill_reaper;  // the test kills the job's reaper
    std::set<std::string> why;  // what the job's loss may say
  } cases[] = {
      {"the host is killed", "wait", true, false, {kJobHostEnded}},
      {"the command kills its parent", "kill -9 $PPID; wait", false, false, {kJobReaperEnded}},
      // The host may still have told of the reaper before it was killed.
      {"the host and the reaper are killed", "wait", true, true, {kJobHostAndReaperLost, kJobReaperEnded}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<JobHost> host = job_host_for(true);
    ASSERT_TRUE(host->link());
    const pid_t old_host = host->link()->host_pid();
    auto job = spawn_process_job(
        sh(std::string("echo $$; sleep 300 & echo $!; env -u VAXO_JOB setsid sh -c 'sleep 300 & echo $!'; ") + c.then),
        *host);
    ASSERT_TRUE(job.ok()) << job.error();
    const std::vector<pid_t> pids = parse_pids(read_lines(job->pipes.stdout_fd.get(), 3));
    ASSERT_EQ(pids.size(), 3u);
    if (c.kill_reaper) ::kill(static_cast<pid_t>(process_stat_field(pids[0], 4).value_or(-1)), SIGKILL);
    if (c.kill_host) ::kill(old_host, SIGKILL);
    std::optional<std::string> why;
    EXPECT_TRUE(eventually([&] { return (why = job->job->lost()).has_value(); })) << "the loss was not noticed";
    EXPECT_TRUE(c.why.count(why.value_or(""))) << why.value_or("");
    const JobStopResult stopped = stop_process_job(*job->job, JobStopLimits{});
    if (c.kill_reaper) {
      EXPECT_FALSE(stopped.tree_confirmed);
      EXPECT_TRUE(eventually([&] { return !process_alive(pids[0]); })) << "the leader was not killed";
      for (pid_t p : pids) ::kill(p, SIGKILL);
    } else {
      EXPECT_TRUE(stopped.tree_confirmed);
      EXPECT_EQ(stopped.leader, JobStopResult::Leader::Exited);
      for (pid_t p : pids) EXPECT_FALSE(process_alive(p)) << p << " survived a confirmed stop";
    }
    job->job.reset();
    EXPECT_TRUE(eventually([&] { return zombies_below(::getpid()).empty(); })) << "a zombie was left";

    auto next = spawn_process_job(sh("exit 7"), *host);
    ASSERT_TRUE(next.ok()) << next.error();
    if (c.kill_host) {
      EXPECT_NE(host->link()->host_pid(), old_host);
    }
    EXPECT_EQ(wait_process_job_leader(*next->job, 5s).exit_code, 7);
  }
}

// The job host's reapers (its children that carry the host's marker).
std::vector<pid_t> reapers_of(pid_t host_pid) {
  std::vector<pid_t> reapers;
  for (pid_t pid : live_processes_marked(std::string(kJobHostMarker), "1")) {
    if (process_stat_field(pid, 4) == host_pid) reapers.push_back(pid);
  }
  return reapers;
}

// Many commands are asked for at once, and the host or every reaper is
// killed while they start, or once they all run. Every call ends: a start
// that was lost fails with what happened; a job that started is stopped and
// the stop confirmed. Nothing of any command is left.
TEST(JobHostProcess, CommandsWhoseHostOrReapersAreKilledAtAnyMomentAllEnd) {
  constexpr int kCommands = 30;
  struct Case {
    const char* name;
    bool kill_host;  // else every reaper
    int started_before_kill;
  } cases[] = {
      {"the host, while they start", true, 1},
      {"every reaper, while they start", false, 1},
      {"the host, once they run", true, kCommands},
      {"every reaper, once they run", false, kCommands},
  };
  const std::set<std::string> lost_texts = {kJobHostEnded, kJobReaperEnded};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<JobHost> host = job_host_for(true);
    ASSERT_TRUE(host->link());
    const pid_t host_pid = host->link()->host_pid();
    const std::string mark = std::to_string(::getpid()) + "-" + c.name;
    ProcessSpec spec = sh("sleep 601 & sleep 600");
    spec.env = {{"VAXO_TEST_MARK", mark}};
    std::atomic<int> started{0};
    std::promise<void> killed;
    std::shared_future<void> killed_future = killed.get_future().share();
    struct Outcome {
      std::string failure;  // the spawn's error, or empty
      std::optional<std::string> lost;
      JobStopResult stop;
    };
    std::vector<std::future<Outcome>> calls;
    for (int i = 0; i < kCommands; ++i) {
      calls.push_back(std::async(std::launch::async, [&] {
        Outcome out;
        Result<SpawnedJob> job = spawn_process_job(spec, *host);
        ++started;
        if (!job) {
          out.failure = job.error();
          return out;
        }
        killed_future.wait();
        eventually([&] { return job->job->lost().has_value(); }, 3s);
        out.lost = job->job->lost();
        // Thirty stops at once on a loaded machine: what is checked is that
        // each is confirmed, not how soon (the benchmark measures that).
        out.stop = stop_process_job(*job->job, JobStopLimits{.tree = 10s});
        return out;
      }));
    }
    ASSERT_TRUE(eventually([&] { return started >= c.started_before_kill; }, 20s));
    if (c.kill_host) {
      ::kill(host_pid, SIGKILL);
    } else {
      for (pid_t reaper : reapers_of(host_pid)) ::kill(reaper, SIGKILL);
    }
    killed.set_value();
    for (auto& call : calls) {
      ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "a call did not end";
      const Outcome out = call.get();
      if (!out.failure.empty()) {
        EXPECT_TRUE(out.failure.starts_with("Failed to spawn: ")) << out.failure;
        EXPECT_TRUE(lost_texts.count(out.failure.substr(17))) << out.failure;
        continue;
      }
      if (out.lost) {
        EXPECT_TRUE(lost_texts.count(*out.lost)) << *out.lost;
      }
      EXPECT_TRUE(out.stop.tree_confirmed);
      EXPECT_EQ(out.stop.leader, JobStopResult::Leader::Exited);
    }
    EXPECT_TRUE(eventually([&] { return live_processes_marked("VAXO_TEST_MARK", mark).empty(); }))
        << "a command's process was left running";
    EXPECT_TRUE(eventually([&] { return zombies_below(::getpid()).empty(); })) << "a zombie was left";
  }
}

// A reaper killed between its report of a start to the host and the one to
// the program (the command killed it as its first act): the host knows the
// job, ends it and says so. A host lost at that moment: the reaper stops the
// job itself. Either way nothing of it is left, and nothing is left a zombie.
TEST(JobHostProcess, AHostOrReaperLostBetweenTheReaperReportsLeavesNoJobBehind) {
  struct Case {
    const char* lost;  // what is killed between the reports
    const char* why;
  } cases[] = {{"reaper", kJobReaperEnded}, {"host", kJobHostEnded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost);
    std::shared_ptr<JobHost> host;
    {
      ScopedEnv hook("VAXO_TEST_LOST_BETWEEN_REPORTS", c.lost);
      host = job_host_for(true);
      ASSERT_TRUE(host->link());  // started with the hook
    }
    const std::string mark = std::to_string(::getpid()) + "-between-" + c.lost;
    ProcessSpec spec = sh("sleep 600");
    spec.env = {{"VAXO_TEST_MARK", mark}};
    Result<SpawnedJob> job = spawn_process_job(spec, *host);
    if (job) {
      EXPECT_TRUE(eventually([&] { return job->job->lost() == std::optional<std::string>(c.why); }));
      const JobStopResult stopped = stop_process_job(*job->job, JobStopLimits{});
      EXPECT_TRUE(stopped.tree_confirmed);
      EXPECT_EQ(stopped.leader, JobStopResult::Leader::Exited);
      job->job.reset();
    } else {
      EXPECT_EQ(job.error(), std::string("Failed to spawn: ") + c.why);
    }
    EXPECT_TRUE(eventually([&] { return live_processes_marked("VAXO_TEST_MARK", mark).empty(); }))
        << "the command was left running";
    EXPECT_TRUE(eventually([&] { return zombies_below(::getpid()).empty(); })) << "a zombie was left";
  }
}

// The host's reapers are clones that allocate, sound only in a host with a
// single thread: a host that has a second one does not serve, and jobs are
// the program's own children instead. (Programs that link WebKit, whose
// allocator would start a thread, are covered by the containment tests,
// which need a host. ThreadSanitizer's runtime has a thread of its own in
// every process; its builds let the host serve with it.)
TEST(JobHostProcess, TheHostServesOnlyWithASingleThread) {
  std::shared_ptr<JobHost> plain = job_host_for(true);
  ASSERT_TRUE(plain->link());
  std::ifstream status("/proc/" + std::to_string(plain->link()->host_pid()) + "/status");
  std::string line;
  while (std::getline(status, line) && !line.starts_with("Threads:")) {
  }
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's own thread is let be";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "the sanitizer's own thread is let be";
#endif
#endif
  EXPECT_EQ(line, "Threads:\t1");
  std::shared_ptr<JobHost> host;
  {
    ScopedEnv thread("VAXO_TEST_HOST_SECOND_THREAD", "1");
    host = job_host_for(true);
    EXPECT_FALSE(host->link()) << "a host with a second thread serves";
  }
  auto job = spawn_process_job(sh("exit 3"), *host);
  ASSERT_TRUE(job.ok()) << job.error();
  EXPECT_EQ(wait_process_job_leader(*job->job, 5s).exit_code, 3);
}

// A reaper or host that stays stopped does not answer: it is killed, the
// job it held is stopped and confirmed, its error says what happened, and
// the next command runs (under a new host when the host was lost). A
// command that makes its reaper's polls fail is stopped all the same.
TEST(JobHostProcess, AStoppedOrBrokenReaperOrHostIsLostAndItsJobEnds) {
  struct Case {
    const char* name;
    const char* script;
    bool stop_host_before;  // the test stops the host before the command is asked for
    bool stop_host_after;   // ... once the command runs
    std::string outcome;    // the job's loss (a failed start's error, after "Failed to spawn: ")
  } cases[] = {
      {"the command stops its reaper", "kill -STOP $PPID; sleep 0.5; echo still; exit 5", false, false,
       kJobReaperStopped},
      // (The orphan's end wakes the reaper into a poll over more descriptors than it may have.)
      {"the command makes its reaper's polls fail", "prlimit --pid $PPID --nofile=3; (sleep 0.2 &); sleep 600",
       false, false, kJobReaperEnded},
      {"the host is stopped while the command runs", "sleep 600", false, true, kJobHostStopped},
      {"the host is stopped before the command starts", "sleep 600", true, false, kJobHostStopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<JobHost> host = job_host_for(true);
    ASSERT_TRUE(host->link());
    const pid_t old_host = host->link()->host_pid();
    const std::string mark = std::to_string(::getpid()) + "-" + c.name;
    ProcessSpec spec = sh(c.script);
    spec.env = {{"VAXO_TEST_MARK", mark}};
    if (c.stop_host_before) ::kill(old_host, SIGSTOP);
    Result<SpawnedJob> job = spawn_process_job(spec, *host);
    // A loss before the start was heard fails the start, once nothing of it is left.
    if (!job.ok()) {
      EXPECT_EQ(job.error(), "Failed to spawn: " + c.outcome);
    } else {
      EXPECT_FALSE(c.stop_host_before) << "started under a stopped host";
      if (c.stop_host_after) ::kill(old_host, SIGSTOP);
      std::optional<std::string> why;
      EXPECT_TRUE(eventually([&] { return (why = job->job->lost()).has_value(); }, 10s)) << "the loss was not noticed";
      EXPECT_EQ(why.value_or(""), c.outcome);
      const JobStopResult stopped = stop_process_job(*job->job, JobStopLimits{});
      EXPECT_TRUE(stopped.tree_confirmed);
      EXPECT_EQ(stopped.leader, JobStopResult::Leader::Exited);
      job->job.reset();
    }
    EXPECT_TRUE(eventually([&] { return live_processes_marked("VAXO_TEST_MARK", mark).empty(); }))
        << "the command was left running";
    auto next = spawn_process_job(sh("exit 7"), *host);
    ASSERT_TRUE(next.ok()) << next.error();
    EXPECT_EQ(wait_process_job_leader(*next->job, 5s).exit_code, 7);
    if (c.stop_host_before || c.stop_host_after) {
      EXPECT_NE(host->link()->host_pid(), old_host);
      EXPECT_FALSE(process_state(old_host).has_value()) << "the stopped host was left";
    }
  }
}

// What a command that ended left running is not the job's to stop: it
// outlives the release of the job and the loss of its reaper alike (the host
// takes it in and reaps it once it ends).
TEST(JobHostProcess, WhatAReleasedCommandLeftRunningOutlivesItsLostReaper) {
  std::shared_ptr<JobHost> host = job_host_for(true);
  ASSERT_TRUE(host->link());
  const pid_t host_pid = host->link()->host_pid();
  LeftBehind run = spawn_leaving_a_sleep(*host, "600");
  ASSERT_GT(run.left, 0);
  ASSERT_EQ(wait_process_job_leader(*run.spawned.job, 5s).kind, LeaderStatus::Kind::Exited);
  run.spawned.job.reset();  // released: its reaper stays while what it left runs
  const std::optional<long long> reaper = process_stat_field(run.left, 4);
  ASSERT_TRUE(reaper.has_value());
  ASSERT_NE(*reaper, host_pid);
  ::kill(static_cast<pid_t>(*reaper), SIGKILL);
  ASSERT_TRUE(eventually([&] { return process_stat_field(run.left, 4) == host_pid; }));
  // A few jobs later (the host has long seen the reaper's end), it still runs.
  for (int n = 0; n < 3; ++n) {
    auto next = spawn_process_job(sh("exit 0"), *host);
    ASSERT_TRUE(next.ok()) << next.error();
    ASSERT_EQ(wait_process_job_leader(*next->job, 5s).kind, LeaderStatus::Kind::Exited);
    EXPECT_TRUE(stop_process_job(*next->job, JobStopLimits{}).tree_confirmed);
  }
  EXPECT_TRUE(process_alive(run.left)) << "the host killed what a released command left running";
  ::kill(run.left, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_state(run.left).has_value(); })) << "left unreaped by the host";
}

// The host's live children: its reapers (the leaders are the reapers' children).
std::size_t live_children_of(pid_t parent) {
  std::size_t count = 0;
  for (pid_t p : process_tree(parent)) {
    if (p != parent && process_stat_field(p, 4) == parent && process_state(p) != 'Z') ++count;
  }
  return count;
}

// Many jobs stopped at once, as when every command is cancelled or the page
// is reloaded: each stop is confirmed within its limit. Some jobs also left a
// process outside the leader's group and session, which only a look through
// every process on the machine finds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
constexpr bool kSanitized = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#else
constexpr bool kSanitized = false;
#endif

TEST(JobHostProcess, ManyJobsStoppedAtOnceAreAllConfirmed) {
  // Enough jobs that a stop costing each reaper a look through all of /proc
  // misses the limit, few enough to leave headroom on two busy cores (the
  // benchmark goes to 500). The sanitizers slow every reaper and stop loop
  // several times over: fewer jobs there keep the same headroom.
  constexpr std::size_t kJobs = kSanitized ? 60 : 120;
  std::shared_ptr<JobHost> host = job_host_for(true);
  ASSERT_TRUE(host->link());
  std::vector<SpawnedJob> jobs;
  for (std::size_t i = 0; i < kJobs; ++i) {
    auto s = spawn_process_job(sh(i % 10 == 0 ? "setsid sleep 300 & exec sleep 300" : "exec sleep 300"), *host);
    ASSERT_TRUE(s.ok()) << s.error();
    jobs.push_back(std::move(*s));
  }
  std::vector<JobStopResult> results(kJobs);
  std::vector<std::thread> stops;
  for (std::size_t i = 0; i < kJobs; ++i) {
    stops.emplace_back([&, i] { results[i] = stop_process_job(*jobs[i].job, JobStopLimits{}); });
  }
  for (std::thread& t : stops) t.join();
  std::size_t confirmed = 0;
  for (const JobStopResult& r : results) confirmed += r.tree_confirmed && r.leader == JobStopResult::Leader::Exited;
  EXPECT_EQ(confirmed, kJobs);
}

// Once a burst of jobs has gone, the host keeps at most two idle reapers,
// also when the reapers went idle after the program's last word to the host.
TEST(JobHostProcess, KeepsAtMostTwoIdleReapersOnceABurstHasGone) {
  std::shared_ptr<JobHost> host = job_host_for(true);
  ASSERT_TRUE(host->link());
  const pid_t host_pid = host->link()->host_pid();
  std::vector<SpawnedJob> jobs;
  for (int i = 0; i < 8; ++i) {
    auto s = spawn_process_job(sh("exec sleep 300"), *host);
    ASSERT_TRUE(s.ok()) << s.error();
    jobs.push_back(std::move(*s));
  }
  for (SpawnedJob& s : jobs) EXPECT_TRUE(stop_process_job(*s.job, JobStopLimits{}).tree_confirmed);
  jobs.clear();
  EXPECT_TRUE(eventually([&] { return live_children_of(host_pid) <= 2; }))
      << live_children_of(host_pid) << " reapers stayed";
}

// Run in a child by TheHostEndsWithTheProgram: starts a job and a terminal in
// the fallback, writes the pids, and ends without any clean-up.
TEST(JobHostProcess, StartsJobsAndVanishes) {
  const char* out = std::getenv("VAXO_TEST_JOB_HOST_PIDS");
  if (!out) GTEST_SKIP() << "run by TheHostEndsWithTheProgram";
  std::shared_ptr<JobHost> host = job_host_for(true);
  ASSERT_TRUE(host->link());
  auto command = spawn_process_job(sh("sleep 300 & exec sleep 300"), *host);
  ASSERT_TRUE(command.ok()) << command.error();
  auto pty = open_pty(PtySize{});
  ASSERT_TRUE(pty.ok());
  auto terminal = pty->slave.spawn(PtyCommand{"/bin/sh", {"-c", "exec sleep 300"}, {}, {}}, *host);
  ASSERT_TRUE(terminal.ok()) << terminal.error();
  {
    std::ofstream file(std::string(out) + ".part");
    file << host->link()->host_pid() << "\n" << command->job->leader_pid() << "\n" << terminal->pid() << "\n";
  }
  std::rename((std::string(out) + ".part").c_str(), out);
  std::fflush(nullptr);
  ::_exit(0);
}

TEST(JobHostProcess, TheHostEndsWithTheProgram) {
  TempDir dir;
  const std::string file = (dir.path() / "pids").string();
  const TestChildRun run = run_test_in_child("JobHostProcess.StartsJobsAndVanishes", {{"VAXO_TEST_JOB_HOST_PIDS", file}});
  ASSERT_TRUE(run.status && WIFEXITED(*run.status) && WEXITSTATUS(*run.status) == 0) << run.output;
  const std::vector<pid_t> pids = pids_in(file);
  ASSERT_EQ(pids.size(), 3u) << run.output;
  // The host saw its program go, killed the jobs and ended.
  for (pid_t p : pids) {
    EXPECT_TRUE(eventually([&] { return !process_alive(p); }, 10s)) << p << " outlived the program";
  }
}

// Run by ARestartedImageCollectsTheEarlierImagesChildren, in a process that
// replaced a shell which had started a child: that child is ours now.
TEST(JobHostProcess, CollectsInheritedChildren) {
  const char* pid_text = std::getenv("VAXO_TEST_INHERITED_CHILD");
  if (!pid_text) GTEST_SKIP() << "run by ARestartedImageCollectsTheEarlierImagesChildren";
  const pid_t inherited = static_cast<pid_t>(std::atoi(pid_text));
  ASSERT_EQ(process_stat_field(inherited, 4), ::getpid());
  collect_inherited_children();
  ::kill(inherited, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !process_state(inherited).has_value(); })) << "left a zombie";
}

TEST(JobHostProcess, ARestartedImageCollectsTheEarlierImagesChildren) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  TempDir dir;
  const auto output = dir.path() / "output";
  Child image({"/bin/sh", "-c",
               "sleep 300 & VAXO_TEST_INHERITED_CHILD=$! exec \"$0\" --gtest_filter=JobHostProcess.CollectsInheritedChildren",
               self},
              {}, output);
  const std::optional<int> status = image.wait_exit(Clock::now() + 60s);
  ASSERT_TRUE(status.has_value());
  const std::string printed = read_file(output);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << printed;
  EXPECT_NE(printed.find("[  PASSED  ] 1 test."), std::string::npos) << printed;
}

}  // namespace
}  // namespace vaxo
