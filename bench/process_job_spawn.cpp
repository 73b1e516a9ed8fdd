// Spawn-to-exit of `sh -c true` started as a process job (inside a cgroup leaf
// of its own, or under the fallback's token), next to a bare posix_spawn of
// the same command. Goal: the job costs at most 1.2 times the bare spawn, in
// both modes. At the end the program prints each mode's ratio to the bare
// spawn (medians over the repetitions of this run). Pin both sides to one core
// and interleave:
//   taskset -c 0 ./bench_process_job_spawn --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/job_host.hpp"
#include "platform/process_job.hpp"

extern char** environ;

namespace {

using SpawnBenchClock = std::chrono::steady_clock;

// Seconds per iteration of each repetition, by side; printed as ratios at exit.
std::map<std::string, std::vector<double>>& spawn_samples() {
  static auto* samples = new std::map<std::string, std::vector<double>>();
  return *samples;
}

double spawn_median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void print_spawn_ratios() {
  auto& samples = spawn_samples();
  const auto bare = samples.find("bare");
  if (bare == samples.end() || bare->second.empty()) return;
  const double anchor = spawn_median(bare->second);
  for (const char* side : {"cgroup", "fallback"}) {
    const auto it = samples.find(side);
    if (it == samples.end() || it->second.empty()) continue;
    const double ours = spawn_median(it->second);
    std::printf("job spawn, %s: %.0f us against a bare posix_spawn %.0f us: %.2fx (goal <= 1.2x; %zu and %zu runs)\n",
                side, ours * 1e6, anchor * 1e6, ours / anchor, it->second.size(), bare->second.size());
  }
}

// Records one run's time per iteration (the first call arranges the report).
void record_spawn_run(const std::string& side, SpawnBenchClock::duration total, benchmark::IterationCount n) {
  static const bool registered = std::atexit(print_spawn_ratios) == 0;
  (void)registered;
  if (n > 0) spawn_samples()[side].push_back(std::chrono::duration<double>(total).count() / static_cast<double>(n));
}

void BM_BarePosixSpawn(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("true"), nullptr};
  const auto start = SpawnBenchClock::now();
  for (auto _ : state) {
    pid_t pid = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      return;
    }
    int status = 0;
    waitpid(pid, &status, 0);
  }
  record_spawn_run("bare", SpawnBenchClock::now() - start, state.iterations());
}
BENCHMARK(BM_BarePosixSpawn)->Unit(benchmark::kMicrosecond);

void BM_ProcessJob(benchmark::State& state) {
  vaxo::JobHostOptions options;
  options.ask_systemd = false;
  options.force_fallback = state.range(0) != 0;
  std::shared_ptr<vaxo::JobHost> host = vaxo::JobHost::open(options);
  state.SetLabel(host->mode() == vaxo::JobMode::Cgroup ? "cgroup" : "fallback");
  const vaxo::ProcessSpec spec{"/bin/sh", {"sh", "-c", "true"}, {}, {}, false};
  const auto start = SpawnBenchClock::now();
  for (auto _ : state) {
    auto spawned = vaxo::spawn_process_job(spec, *host);
    if (!spawned.ok()) {
      state.SkipWithError(spawned.error().c_str());
      return;
    }
    vaxo::wait_process_job_leader(*spawned->job, std::chrono::seconds(10));
  }
  record_spawn_run(host->mode() == vaxo::JobMode::Cgroup ? "cgroup" : "fallback", SpawnBenchClock::now() - start,
                   state.iterations());
}
BENCHMARK(BM_ProcessJob)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
