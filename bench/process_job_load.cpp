// Streamed commands in bulk, in the fallback mode (a job host and a reaper
// per job, as on a machine without a writable cgroup), driven through the
// bridge as the page drives them: N commands started at once, then all of
// them stopped at once, by a cancel each or by one page load.
//
// Figures (counters of each run):
//   starts_per_s   commands admitted and started per second during the burst
//   trivial_max_ms the longest wait of a trivial call meanwhile (reading the
//                  page generation, as get_desktop_os_info does)
//   stop_max_ms    from the stop request to the last stop settled
//   confirmed      how many of the N stops were confirmed (the rest fence)
//   fenced         1 when the session was fenced
//   idle_reapers   reapers the host still keeps once every job has gone (it
//                  lets the ones beyond two go after two seconds idle)
//   idle_settled_ms how long after the jobs had gone that took
// Goals: at least 100 starts a second, trivial calls under 2 s, every stop
// confirmed within the tree limit (2 s) for 500 commands, at most 2 idle
// reapers. Run it on two cores with other work beside, as a busy machine:
//   taskset -c 0,1 sh -c 'while :; do :; done' &
//   taskset -c 0,1 bench_process_job_load

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/streams/stream_command.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "bridge/update_gate.hpp"
#include "fixtures/job_support.hpp"
#include "framework/calling_window.hpp"
#include "framework/channel.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/process_jobs/job_host.hpp"
#include "platform/process_jobs/host_process.hpp"

namespace vaxo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

// Two processes per job: the shell and its child.
constexpr const char* kCommand = "sleep 120; :";

class NullChannel final : public Channel {
 public:
  std::uint32_t id() const override { return 1; }
  bool send(std::string) override { return true; }
};

// Remembers when each start came back.
class TimedLauncher final : public ProcessJobLauncher {
 public:
  explicit TimedLauncher(std::shared_ptr<JobHost> host) : inner_(std::move(host)) {}
  Result<SpawnedJob> spawn(const ProcessSpec& spec) override {
    Result<SpawnedJob> r = inner_.spawn(spec);
    std::lock_guard lock(mutex_);
    if (r.ok()) {
      ++started_;
      last_ = Clock::now();
    }
    return r;
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  Clock::time_point last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  test::HostLauncher inner_;
  std::mutex mutex_;
  int started_ = 0;
  Clock::time_point last_;
};

double ms_since(Clock::time_point t0, Clock::time_point t1) { return duration<double, std::milli>(t1 - t0).count(); }

// The host's live children that are not the jobs' leaders: its reapers.
int reapers_of(pid_t host) {
  int count = 0;
  for (pid_t p : test::process_tree(host)) {
    if (p != host && test::process_stat_field(p, 4) == host && test::process_state(p) != 'Z') ++count;
  }
  return count;
}

enum class StopBy { Cancel, PageLoad };

void run_load(benchmark::State& state, StopBy how, bool fallback = true) {
  raise_descriptor_limit();
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::shared_ptr<JobHost> host = test::job_host_for(fallback);
    if (fallback ? !host->link() : host->mode() != JobMode::Cgroup) {
      state.SkipWithError(fallback ? "no job host" : "no writable cgroup here");
      return;
    }
    DesktopUpdateGate gate;
    auto lifecycle = std::make_shared<StreamLifecycle>(gate);
    auto launcher = std::make_shared<TimedLauncher>(host);
    StreamCommandEnvironment env;
    env.authorize = [](const CallingWindow&, std::string_view, const Json& message, const AgentActivitySink&,
                       const AuthorizationDiagnostics*) -> Result<Json> { return message; };
    env.gate = &gate;
    env.shell = [] { return CommandShell{"/bin/sh", "-c"}; };
    env.launcher = launcher.get();

    // The burst: every command at once, each on a thread of its own as the
    // bridge runs them.
    const auto window = std::make_shared<FixedCallingWindow>("main", "https://app.vaxo.security/");
    const auto channel = std::make_shared<NullChannel>();
    std::vector<std::thread> commands;
    const Clock::time_point t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
      commands.emplace_back([&, i] {
        StreamCommandArgs args;
        args.lifecycle = lifecycle;
        args.page_generation = 0;
        args.window = window;
        args.authorization_id = std::string(64, 'a');
        // A slow burst must not see its first commands time out.
        args.message = Json{{"type", "command"},
                            {"commandId", "load-" + std::to_string(i)},
                            {"command", kCommand},
                            {"timeout", 600000}};
        args.on_event = channel;
        (void)execute_authorized_stream_command(args, env);
      });
    }
    double trivial_max = 0;
    const Clock::time_point burst_limit = t0 + std::chrono::seconds(120);
    while (launcher->started() < n && Clock::now() < burst_limit) {
      const Clock::time_point asked = Clock::now();
      benchmark::DoNotOptimize(lifecycle->page_generation());
      trivial_max = std::max(trivial_max, ms_since(asked, Clock::now()));
      std::this_thread::sleep_for(milliseconds(5));
    }
    const int started = launcher->started();
    state.counters["starts_per_s"] = started / (ms_since(t0, launcher->last()) / 1000.0);
    state.counters["trivial_max_ms"] = trivial_max;
    while (static_cast<int>(lifecycle->streams_before(1).size()) < started && Clock::now() < burst_limit) {
      std::this_thread::sleep_for(milliseconds(5));
    }

    // Every command stopped at once.
    std::atomic<int> confirmed{0};
    const Clock::time_point s0 = Clock::now();
    if (how == StopBy::Cancel) {
      std::vector<std::thread> cancels;
      for (int i = 0; i < n; ++i) {
        cancels.emplace_back([&, i] {
          if (lifecycle->cancel_stream_command("load-" + std::to_string(i))) ++confirmed;
        });
      }
      for (std::thread& t : cancels) t.join();
    } else {
      const PageGenerationChange change = lifecycle->begin_page_generation(StopReason::DocumentInvalidation);
      for (const StreamStateCell& cell : change.stopping) {
        if (wait_streams_stopped({cell}, std::nullopt) == StreamsStopped::Confirmed) ++confirmed;
      }
    }
    state.counters["stop_max_ms"] = ms_since(s0, Clock::now());
    state.counters["confirmed"] = confirmed.load();
    state.counters["fenced"] = lifecycle->fence() ? 1 : 0;
    for (std::thread& t : commands) t.join();

    // What the host keeps once the jobs have gone and it had a moment.
    if (!fallback) continue;
    const pid_t host_pid = host->link()->host_pid();
    const Clock::time_point gone = Clock::now();
    int reapers = reapers_of(host_pid);
    while (reapers > 2 && Clock::now() - gone < std::chrono::seconds(10)) {
      std::this_thread::sleep_for(milliseconds(100));
      reapers = reapers_of(host_pid);
    }
    state.counters["idle_reapers"] = reapers;
    state.counters["idle_settled_ms"] = ms_since(gone, Clock::now());
  }
}

void BM_FallbackCancelAll(benchmark::State& state) { run_load(state, StopBy::Cancel); }
void BM_FallbackPageLoad(benchmark::State& state) { run_load(state, StopBy::PageLoad); }
// The same page load in the cgroup mode, for comparison on the same machine.
void BM_CgroupPageLoad(benchmark::State& state) { run_load(state, StopBy::PageLoad, false); }
BENCHMARK(BM_FallbackCancelAll)->Arg(200)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FallbackPageLoad)->Arg(200)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CgroupPageLoad)->Arg(200)->Arg(500)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vaxo

int main(int argc, char** argv) {
  vaxo::run_job_host_if_asked();  // the job host is this program started again
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
