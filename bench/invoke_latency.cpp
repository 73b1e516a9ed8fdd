// From a page's invoke of a streamed command ("echo x") to its first output
// event in the page, in the real program (development build, the loopback
// service below approving every operation), next to its bare parts: a
// posix_spawn of the same shell command until its first output byte, a
// loopback POST to the same service's authorization endpoint (a fresh
// connection, as the program makes), and one evaluate_javascript round trip
// in a bare window. Goal: the first at most 1.3 times the sum of the others.
// Each sample of a bare part follows one of the page's rounds, as each of the
// program's follows the one before: a bare part timed in a warm loop of its
// own costs less than the same part once a round (a spawn 1.8 ms against
// 2.0, the POST 0.37 against 0.44, the round trip 0.24 against 0.52).
// At the end the program prints the ratio of the medians over the repetitions
// of this run (bench/anchor_ratio.hpp). Needs a display; run the repetitions
// interleaved, pinned to the same cores, on a busy machine:
//   taskset -c 0,2 xvfb-run -a dbus-run-session -- ./bench_invoke_latency --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/anchor_ratio.hpp"
#include "bench_service.hpp"

namespace {

using bench::Clock;

constexpr const char* kCommand = "echo x";

// Each round: post the last sample to /signal, wait for "go", invoke, time the first event.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
"use strict";
const bridge = window.__DESKTOP__;
function authorizationId() {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}
async function rounds() {
  let sample = "ready";
  for (let n = 0; ; n++) {
    const answer = await (await fetch("/signal", { method: "POST", body: sample })).text();
    if (answer !== "go") return;
    let first;
    const arrived = new Promise((resolve) => { first = resolve; });
    const onEvent = new bridge.Channel(() => first(performance.now()));
    const message = { type: "command", commandId: "c" + n, command: "echo x", timeout: 20000 };
    const start = performance.now();
    const done = bridge.invoke("execute_authorized_stream_command", { authorizationId: authorizationId(), message, onEvent });
    const end = await arrived;
    await done.catch(() => {});
    sample = String(end - start);
  }
}
window.addEventListener("load", () => { rounds(); });
</script></body></html>)";

struct Env {
  bench::Service service{kPage};
  vaxo::TempDir home;
  std::optional<bench::Child> program;
  WebKitWebView* bare = nullptr;

  static Env& get();
};

Env* g_env = nullptr;

Env& Env::get() {
  if (g_env) return *g_env;
  gtk_init(nullptr, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  g_env = new Env();
  Env& e = *g_env;
  e.program.emplace(std::vector<std::string>{vaxo::test::kDesktopProgram},
                    bench::program_env(e.home.path().string(), e.service.origin() + "/"));
  if (e.service.next_signal().text != "ready") std::exit(1);
  // The bare window.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  e.bare = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(e.bare));
  gtk_widget_show_all(window);
  bool loaded = false;
  g_signal_connect(e.bare, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(e.bare, "<!doctype html><p>bare</p>", "http://localhost/");
  bench::iterate_until([&] { return loaded; });
  std::atexit([] {
    g_env->service.forget();
    delete g_env;  // the program stops before its folder goes
  });
  return e;
}

// Before each sample of a bare part: one whole round of the page's, untimed,
// so every bare sample is taken in the state the program's own are taken in
// (right after a command's round through the page, the service and the
// program), and not in a warm loop of its own. What the bare window's main
// loop got meanwhile is handled before the sample starts.
void round_between_samples(Env& env) {
  env.service.release("go");
  (void)env.service.next_signal();
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

void BM_InvokeToFirstEvent(benchmark::State& state) {
  Env& env = Env::get();
  for (auto _ : state) {
    env.service.release("go");
    const auto sample = env.service.next_signal();
    const double seconds = std::stod(sample.text) / 1000.0;
    state.SetIterationTime(seconds);
  }
}

void BM_BareSpawnToFirstByte(benchmark::State& state) {
  Env& env = Env::get();
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>(kCommand), nullptr};
  for (auto _ : state) {
    round_between_samples(env);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    const auto start = Clock::now();
    pid_t pid;
    if (posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ) != 0) std::abort();
    ::close(fds[1]);
    char byte;
    if (::read(fds[0], &byte, 1) != 1) std::abort();
    const auto end = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
  }
}

void BM_BareLoopbackPost(benchmark::State& state) {
  Env& env = Env::get();
  const std::string url = env.service.origin() + "/api/desktop/authorized-operation";
  const std::string body = R"({"id":")" + std::string(64, 'a') + R"(","operationDigest":")" + std::string(64, 'b') + "\"}";
  for (auto _ : state) {
    round_between_samples(env);
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "content-type: application/json");
    std::string answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
      static_cast<std::string*>(out)->append(data, n);
      return n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    const auto start = Clock::now();
    const CURLcode code = curl_easy_perform(curl);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (code != CURLE_OK || answer.find("approved") == std::string::npos) std::abort();
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    state.SetIterationTime(seconds);
  }
}

void BM_BareScriptRoundTrip(benchmark::State& state) {
  Env& env = Env::get();
  for (auto _ : state) {
    round_between_samples(env);
    bool done = false;
    const auto start = Clock::now();
    webkit_web_view_evaluate_javascript(
        env.bare, "1", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (v) g_object_unref(v);
          *static_cast<bool*>(data) = true;
        },
        &done);
    bench::iterate_until([&] { return done; });
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
}

BENCHMARK(BM_InvokeToFirstEvent)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(BM_BareSpawnToFirstByte)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(BM_BareLoopbackPost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);
BENCHMARK(BM_BareScriptRoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(40);

}  // namespace

int main(int argc, char** argv) {
  return vaxo::bench::run_with_anchor_ratios(
      argc, argv,
      {{"BM_InvokeToFirstEvent",
        {"BM_BareSpawnToFirstByte", "BM_BareLoopbackPost", "BM_BareScriptRoundTrip"},
        "invoke to first event / (spawn + approval POST + script round trip) (goal <= 1.3)"}});
}
