// Spawn-to-exit of `sh -c true` started as a process job (inside its own
// cgroup leaf, made and removed per job), next to a bare posix_spawn of the
// same command. Goal: the job costs at most 1.2 times the bare spawn.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>

#include "platform/job_host.hpp"
#include "platform/process_job.hpp"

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

void BM_ProcessJob(benchmark::State& state) {
  vaxo::JobHostOptions options;
  options.ask_systemd = false;
  options.force_fallback = state.range(0) != 0;
  std::shared_ptr<vaxo::JobHost> host = vaxo::JobHost::open(options);
  state.SetLabel(host->mode() == vaxo::JobMode::Cgroup ? "cgroup" : "fallback");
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
BENCHMARK(BM_ProcessJob)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
