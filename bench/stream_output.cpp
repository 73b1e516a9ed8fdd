// Throughput of a streamed command: a command printing 256 MiB, delivered as
// stdout events into a native channel sink, next to a plain loop that reads the
// same command's pipe 4 KiB at a time and does nothing else. Goal: the events'
// rate at least 0.8 times the plain loop's; the last line prints the ratio of
// the medians.
//
// The producer needs a core of its own, or the run measures the scheduler
// (two quiet cores for both benchmarks):
//   taskset -c 2,3 bench_stream_output --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "bridge/streams/stream_command.hpp"
#include "bridge/streams/stream_lifecycle.hpp"
#include "bench/anchor_ratio.hpp"
#include "bridge/update_gate.hpp"
#include "framework/channel.hpp"
#include "platform/process_jobs/process_job.hpp"

namespace vaxo {
namespace {

constexpr long long kBytes = 256ll << 20;
// Printable text, so the events carry it unescaped, written in 64 KiB blocks
// by a producer fast enough that the reading side is what is measured.
const std::string kCommand =
    "exec perl -e '$s = \"the quick brown fox jumps over the lazy dog 0123456789\\n\" x 1200; "
    "$s = substr($s, 0, 65536); syswrite(STDOUT, $s) for 1 .. " +
    std::to_string(kBytes / 65536) + "'";

// Counts what it is given, as a page that keeps up would take it.
class CountingChannel final : public Channel {
 public:
  std::uint32_t id() const override { return 1; }
  bool send(std::string json_text) override {
    bytes += static_cast<long long>(json_text.size());
    ++messages;
    benchmark::DoNotOptimize(json_text.data());
    return true;
  }
  long long bytes = 0;
  long long messages = 0;
};

void BM_PlainPipeLoop(benchmark::State& state) {
  for (auto _ : state) {
    auto spawned = spawn_process_job(ProcessSpec{"/bin/sh", {"/bin/sh", "-c", kCommand}, {}, {}, false});
    if (!spawned.ok()) {
      state.SkipWithError(spawned.error().c_str());
      return;
    }
    const int fd = spawned->pipes.stdout_fd.get();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    char buf[4096];
    long long total = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      total += n;
    }
    wait_process_job_leader(*spawned->job, std::chrono::seconds(10));
    if (total != kBytes) state.SkipWithError("short output");
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_StreamedCommandEvents(benchmark::State& state) {
  DesktopUpdateGate gate;
  auto lifecycle = std::make_shared<StreamLifecycle>(gate);
  StreamCommandEnvironment env;
  env.authorize = [](const CallingWindow&, std::string_view, const Json& message, const AgentActivitySink&,
                     const AuthorizationDiagnostics*) -> Result<Json> { return message; };
  env.gate = &gate;
  env.shell = [] { return CommandShell{"/bin/sh", "-c"}; };
  long long messages = 0;
  int run = 0;
  for (auto _ : state) {
    auto channel = std::make_shared<CountingChannel>();
    StreamCommandArgs args;
    args.lifecycle = lifecycle;
    args.page_generation = lifecycle->page_generation();
    args.window = std::make_shared<FixedCallingWindow>("main", "https://app.vaxo.security/");
    args.authorization_id = std::string(64, 'a');
    args.message = Json{{"type", "command"}, {"commandId", "bench-" + std::to_string(run++)}, {"command", kCommand}};
    args.on_event = channel;
    const StreamCommandResult r = execute_authorized_stream_command(args, env);
    if (!r.ok()) {
      state.SkipWithError("the command was refused");
      return;
    }
    if (channel->bytes < kBytes) state.SkipWithError("short output");
    messages += channel->messages;
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["events"] = benchmark::Counter(static_cast<double>(messages) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_PlainPipeLoop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_StreamedCommandEvents)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
}  // namespace vaxo

int main(int argc, char** argv) {
  return vaxo::bench::run_with_anchor_ratios(
      argc, argv, {{"BM_PlainPipeLoop", {"BM_StreamedCommandEvents"}, "events rate / plain read rate (goal >= 0.8)"}});
}
