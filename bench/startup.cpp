// Start-up: from exec to the page's `load` event (the page posts to the
// loopback service from its load handler), for the real program (development
// build pointed at the service) and for a bare GTK + WebKitGTK window loading
// the same page (bench_bare_window: pkg-config's flags and nothing of ours,
// the WebKit sandbox on as in the program), and the resident memory of each
// process tree 2 s after the load. At the end it prints the medians of both
// and their ratios. Goals: the program at most 1.05 times bare in time and
// 1.03 times in memory.
//
// Needs a display. Like for like, both sides pinned to the same core and the
// repetitions interleaved:
//   taskset -c 2 xvfb-run -a dbus-run-session -- bench/bench_startup
//     --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//     --benchmark_report_aggregates_only=true
// Run it as a normal user: as root WebKit's sandbox is a different set-up
// (bubblewrap needs unprivileged user namespaces, as a user's desktop has
// them). For example, as root, once: `useradd -m vaxobench`, then
//   su vaxobench -s /bin/sh -c 'cd BUILD && taskset -c 2 xvfb-run -a dbus-run-session -- bench/bench_startup ...'
// (the build folder must be readable by that user). With
// WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1 in the environment both sides
// run without the sandbox.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "bench/anchor_ratio.hpp"
#include "bench_service.hpp"

namespace {

using bench::Clock;

constexpr const char* kBareWindowProgram = VAXO_TEST_BINARY_DIR "/bench/bench_bare_window";

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>start</title></head>
<body><p>Loaded.</p><script>
window.addEventListener("load", () => { fetch("/signal", { method: "POST", body: "load" }); });
</script></body></html>)";

struct Env {
  bench::Service service{kPage};
  vaxo::TempDir program_home;
  vaxo::TempDir bare_home;
  static Env& get();
};

Env* g_env = nullptr;

// Starts one, waits for the page's load, then 2 s; returns the time to the load and the tree's memory.
std::pair<double, std::size_t> start_once(bool program) {
  Env& env = *g_env;
  const std::string url = env.service.origin() + "/";
  const auto start = Clock::now();
  std::optional<bench::Child> child;
  if (program)
    child.emplace(std::vector<std::string>{vaxo::test::kDesktopProgram},
                  bench::program_env(env.program_home.path().string(), url));
  else
    child.emplace(std::vector<std::string>{kBareWindowProgram, url},
                  bench::program_env(env.bare_home.path().string(), url));
  const auto loaded = env.service.next_signal();
  const double seconds = std::chrono::duration<double>(loaded.at - start).count();
  bool waited = false;
  g_timeout_add(2000, +[](gpointer data) -> gboolean {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
  }, &waited);
  bench::iterate_until([&] { return waited; });
  const std::size_t rss = vaxo::test::tree_rss(child->pid());
  env.service.forget();
  child->stop();
  return {seconds, rss};
}

Env& Env::get() {
  if (g_env) return *g_env;
  g_env = new Env();
  // One start of each first: their data folders are made, the files they read are cached.
  start_once(true);
  start_once(false);
  std::atexit([] { delete g_env; });
  return *g_env;
}

// Every start's figures, for the ratios printed at the end: [1] the program, [0] bare.
struct StartupSamples {
  std::vector<double> seconds[2];
  std::vector<double> rss_mib[2];
};
StartupSamples startup_samples;

void print_startup_ratios() {
  const auto& s = startup_samples;
  if (s.seconds[0].empty() || s.seconds[1].empty()) return;
  const double time[2] = {vaxo::bench::median_of(s.seconds[0]) * 1e3, vaxo::bench::median_of(s.seconds[1]) * 1e3};
  const double rss[2] = {vaxo::bench::median_of(s.rss_mib[0]), vaxo::bench::median_of(s.rss_mib[1])};
  std::printf("start-up, medians of %zu and %zu starts: program %.0f ms, bare %.0f ms, ratio %.3fx (goal <= 1.05x)\n",
              s.seconds[1].size(), s.seconds[0].size(), time[1], time[0], time[1] / time[0]);
  std::printf("tree RSS 2 s after load: program %.1f MiB, bare %.1f MiB, ratio %.3fx (goal <= 1.03x)\n", rss[1],
              rss[0], rss[1] / rss[0]);
}

// range(0): 1 the program, 0 the bare window.
void BM_ExecToPageLoad(benchmark::State& state) {
  Env::get();
  static const bool printing_at_exit = [] { return std::atexit(print_startup_ratios) == 0; }();
  (void)printing_at_exit;
  const int side = state.range(0) == 1 ? 1 : 0;
  double rss_mib = 0;
  for (auto _ : state) {
    auto [seconds, tree_rss] = start_once(side == 1);
    state.SetIterationTime(seconds);
    rss_mib = static_cast<double>(tree_rss) / (1 << 20);
    startup_samples.seconds[side].push_back(seconds);
    startup_samples.rss_mib[side].push_back(rss_mib);
  }
  state.counters["tree_rss_MiB"] = rss_mib;
}
BENCHMARK(BM_ExecToPageLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->ArgName("program")->Arg(1)->Arg(0);

}  // namespace
