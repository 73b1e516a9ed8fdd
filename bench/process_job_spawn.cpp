// Spawn-to-exit of `sh -c true` started as a process job (inside a cgroup leaf
// of its own, or under the fallback's token), next to a bare posix_spawn of
// the same command. Goal: the job costs at most 1.2 times the bare spawn, in
// both modes. At the end the program prints each mode's ratio to the bare
// spawn (medians over the repetitions of this run, bench/anchor_ratio.hpp),
// and the fallback's ratio to the same spawn made through a helper process,
// which shows what the job host's hop alone costs. Pin everything to one core
// and interleave:
//   taskset -c 0 ./bench_process_job_spawn --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "bench/anchor_ratio.hpp"
#include "platform/process_jobs/job_host.hpp"
#include "platform/process_jobs/process_job.hpp"

extern char** environ;

namespace {

void BM_BarePosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_BarePosixSpawn)->Unit(benchmark::kMicrosecond);

// The fallback's bound: the same bare spawn made by a helper process on
// request, which answers with the pid and then with the exit status, as a job
// host must. Only the hops between the two processes are added.
void BM_BareSpawnByHelper(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const pid_t helper = fork();
  if (helper == 0) {
    close(fds[0]);
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
    char request;
    while (read(fds[1], &request, 1) == 1) {
      pid_t pid = -1;
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) _exit(1);
      int status = 0;
      if (write(fds[1], &pid, sizeof pid) != sizeof pid || waitpid(pid, &status, 0) != pid ||
          write(fds[1], &status, sizeof status) != sizeof status)
        _exit(1);
    }
    _exit(0);
  }
  close(fds[1]);
  for (auto _ : state) {
    pid_t pid = -1;
    int status = 0;
    if (helper < 0 || write(fds[0], "s", 1) != 1 || read(fds[0], &pid, sizeof pid) != sizeof pid ||
        read(fds[0], &status, sizeof status) != sizeof status) {
      state.SkipWithError("the spawning helper failed");
      break;
    }
  }
  close(fds[0]);
  if (helper > 0) waitpid(helper, nullptr, 0);
}
BENCHMARK(BM_BareSpawnByHelper)->Unit(benchmark::kMicrosecond);

void spawn_jobs(benchmark::State& state, bool fallback) {
  vaxo::JobHostOptions options;
  options.ask_systemd = false;
  options.force_fallback = fallback;
  std::shared_ptr<vaxo::JobHost> host = vaxo::JobHost::open(options);
  if ((host->mode() == vaxo::JobMode::Cgroup) == fallback) {
    state.SkipWithError("no writable cgroup here: the cgroup mode is not available");
    return;
  }
  // The fallback's host starts with the first job, once per run of the
  // program; started here, it stays out of the timed spawns.
  if (fallback && !host->link()) {
    state.SkipWithError("the job host could not be started");
    return;
  }
  const vaxo::ProcessSpec spec{"/bin/sh", {"sh", "-c", "true"}, {}, {}, false};
  for (auto _ : state) {
    auto spawned = vaxo::spawn_process_job(spec, *host);
    if (!spawned.ok()) {
      state.SkipWithError(spawned.error().c_str());
      return;
    }
    vaxo::wait_process_job_leader(*spawned->job, std::chrono::seconds(10));
  }
}

void BM_ProcessJobCgroup(benchmark::State& state) { spawn_jobs(state, false); }
BENCHMARK(BM_ProcessJobCgroup)->Unit(benchmark::kMicrosecond);

void BM_ProcessJobFallback(benchmark::State& state) { spawn_jobs(state, true); }
BENCHMARK(BM_ProcessJobFallback)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return vaxo::bench::run_with_anchor_ratios(
      argc, argv,
      {{"BM_ProcessJobCgroup", {"BM_BarePosixSpawn"}, "job spawn, cgroup mode / bare posix_spawn (goal <= 1.2)"},
       {"BM_ProcessJobFallback", {"BM_BarePosixSpawn"}, "job spawn, fallback mode / bare posix_spawn (goal <= 1.2)"},
       {"BM_BareSpawnByHelper", {"BM_BarePosixSpawn"}, "bare spawn by a helper process alone / bare posix_spawn"},
       {"BM_ProcessJobFallback", {"BM_BareSpawnByHelper"}, "job spawn, fallback mode / bare spawn by a helper process"}});
}
