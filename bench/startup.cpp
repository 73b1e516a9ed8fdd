// Start-up: from exec to the page's `load` event (the page posts to the
// loopback service from its load handler), for the real program (development
// build pointed at the service) and for a bare WebKitGTK window loading the
// same page (this benchmark re-executed as that window), and the resident
// memory of each process tree 2 s after the load. Goals: the program at most
// 1.05 times bare in time and 1.03 times in memory.
// Needs a display; run the repetitions interleaved on a busy machine:
//   xvfb-run -a dbus-run-session -- ./bench_startup --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>

#include "bench_service.hpp"

namespace {

using bench::Clock;

constexpr const char* kBareUrlVariable = "VAXO_BENCH_BARE_WINDOW_URL";

// The bare window: what this executable is when started with kBareUrlVariable set.
const bool bare_window_run = [] {
  const char* url = std::getenv(kBareUrlVariable);
  if (!url) return false;
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  std::_Exit(0);
}();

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
  else {
    auto vars = bench::program_env(env.bare_home.path().string(), url);
    vars[kBareUrlVariable] = url;
    child.emplace(std::vector<std::string>{"/proc/self/exe"}, vars);
  }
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

// range(0): 1 the program, 0 the bare window.
void BM_ExecToPageLoad(benchmark::State& state) {
  Env::get();
  std::size_t rss = 0;
  for (auto _ : state) {
    auto [seconds, tree_rss] = start_once(state.range(0) == 1);
    state.SetIterationTime(seconds);
    rss = tree_rss;
  }
  state.counters["tree_rss_MiB"] = static_cast<double>(rss) / (1 << 20);
}
BENCHMARK(BM_ExecToPageLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->ArgName("program")->Arg(1)->Arg(0);

}  // namespace
