// Bytes per second from a native channel into a real page (4 KiB messages),
// through the page extension and through script evaluation, next to the
// ceiling of plain evaluate_javascript in the same window: the same messages
// in scripts of 64 KiB, of the outbox's batch size (384 KiB) and of 1 MiB,
// 1, 2 (the outbox's in-flight count) or 4 at a time. Also: long answers (4
// of 32 MiB at once) delivered in pieces, with the latency of a trivial call
// made while they are under way.
// Needs a display; run the repetitions interleaved on a busy machine:
//   xvfb-run -a ./bench_channel_throughput --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "fixtures/test_admission.hpp"
#include "framework/gtk/gtk_app_host.hpp"
#include "framework/host/app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/ipc/outbox.hpp"

namespace vaxo {
namespace {

constexpr std::size_t kMessageBytes = 4096;
constexpr std::size_t kBytesPerIteration = 16u << 20;
constexpr std::size_t kMessagesPerIteration = kBytesPerIteration / kMessageBytes;

// Terminal-like output: letters with a line break every 64 characters.
std::string message_json(bool last) {
  std::string data(kMessageBytes, 'a');
  for (std::size_t i = 63; i < data.size(); i += 64) data[i] = '\n';
  Json m{{"type", "stdout"}, {"data", data}};
  if (last) m["last"] = true;
  return dump_json(m);
}

constexpr int kLongAnswers = 4;
constexpr std::size_t kLongAnswerBytes = 32u << 20;

// A long answer: a string of base64 letters, as a large file's content reads.
const std::string& long_answer_json() {
  static const std::string text = [] {
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string t = "\"";
    t.reserve(kLongAnswerBytes + 2);
    for (std::size_t i = 0; i < kLongAnswerBytes; ++i) t.push_back(kLetters[(i * 7919) % 64]);
    return t + "\"";
  }();
  return text;
}

constexpr const char* kPage = R"(<!doctype html><html><body><script>
  window.received = 0;
  window.sink = batch => { for (const m of batch) window.received += m.data.length; };
  // Asks for the long answers; once every one is posted (each says so on a
  // channel), makes a trivial call and times it; reports when all are in.
  window.runLong = count => {
    const D = window.__DESKTOP__;
    const t0 = performance.now();
    let posted = 0, done = 0, bytes = 0, pingMs = -1;
    const ch = new D.Channel(() => {
      if (++posted < count) return;
      const p0 = performance.now();
      D.invoke("ping").then(() => { pingMs = performance.now() - p0; });
    });
    for (let i = 0; i < count; i++) {
      D.invoke("long", { ch }).then(v => {
        bytes += v.length;
        if (++done === count) D.invoke("long_done", { pingMs, totalMs: performance.now() - t0, bytes });
      });
    }
  };
</script></body></html>)";

struct Bench {
  std::optional<App> app;
  std::optional<WindowHandle> window;
  std::atomic<int> finished_loads{0};
  std::optional<bool> extension;  // how the open main window delivers
  std::atomic<bool> channel_done{false};
  std::optional<Json> long_done;  // what the page reports, main thread only

  void iterate_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "benchmark timed out\n");
        std::exit(1);
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  }

  WebKitWebView* view() { return native_of(*window)->web_view(); }

  void eval_sync(const std::string& script) {
    bool done = false;
    webkit_web_view_evaluate_javascript(
        view(), script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (v) g_object_unref(v);
          *static_cast<bool*>(data) = true;
        },
        &done);
    iterate_until([&] { return done; });
  }

  static Bench& get() {
    static Bench* bench = [] {
      auto* b = new Bench();
      FrameworkConfig config;
      config.product_name = "bench";
      config.assets = [](std::string_view path) -> std::optional<AssetResponse> {
        if (path != "/bench.html") return std::nullopt;
        return AssetResponse{kPage, "text/html", std::nullopt};
      };
      AppBuilder builder(test_admission_check);
      builder.ephemeral_web_data(true)
          .exit_when_last_window_closes(false)
          .on_page_load([b](App&, const PageLoadEvent& e) {
            if (e.kind == PageLoadEvent::Kind::Finished) ++b->finished_loads;
          })
          .invoke_handler([b](App&, Invocation& call) {
            if (call.command == "flood") {
              ChannelRef channel = channel_arg(call, "ch");
              std::thread([channel] {
                const std::string message = message_json(false);
                for (std::size_t i = 0; i + 1 < kMessagesPerIteration; ++i)
                  if (!channel->send(message)) std::abort();
                if (!channel->send(message_json(true))) std::abort();
              }).detach();
              call.responder.resolve(nullptr);
              return true;
            }
            if (call.command == "long") {
              // Posts its answer, then says so on the channel.
              std::thread([channel = channel_arg(call, "ch"), r = call.responder] {
                r.resolve_json_text(long_answer_json());
                if (channel) channel->send("1");
              }).detach();
              return true;
            }
            if (call.command == "ping") {
              call.responder.resolve("pong");
              return true;
            }
            if (call.command == "long_done") {
              b->long_done = call.args;
              call.responder.resolve(nullptr);
              return true;
            }
            if (call.command == "flood_done") {
              b->channel_done = true;
              call.responder.resolve(nullptr);
              return true;
            }
            return false;
          });
      auto app = builder.build(std::move(config), gtk_app_host());
      if (!app) {
        std::fprintf(stderr, "cannot build the application: %s\n", app.error().c_str());
        std::exit(1);
      }
      b->app.emplace(std::move(*app));
      (void)b->app->start({});
      b->open(true);
      return b;
    }();
    return *bench;
  }

  // A fresh main window delivering through the extension or by script.
  void open(bool through_extension) {
    if (extension == through_extension) return;
    if (window) {
      native_of(*window)->destroy();
      window.reset();
    }
    const int loads = finished_loads;
    WindowOptions options;
    options.config.label = "main";
    options.config.url = "app://localhost/bench.html";
    options.page_extension = through_extension;
    window = *app->create_window(std::move(options));
    iterate_until([&] { return finished_loads > loads; });
    extension = through_extension;
    eval_sync(R"(
      window.ch = new window.__DESKTOP__.Channel(m => {
        window.received += m.data.length;
        if (m.last) window.__DESKTOP__.invoke("flood_done");
      });)");
  }
};

// The ceiling: the same messages, range(0) KiB to a script, up to range(1) scripts in flight.
void BM_EvaluateJavascript(benchmark::State& state) {
  Bench& b = Bench::get();
  const std::string message = message_json(false);
  const std::size_t per_script = static_cast<std::size_t>(state.range(0)) * 1024 / kMessageBytes;
  std::string batch = "[";
  for (std::size_t i = 0; i < per_script; ++i) {
    if (i) batch += ',';
    batch += message;
  }
  batch += ']';
  std::string script = "window.sink(JSON.parse(\"";
  append_js_string_escaped(script, batch);
  script += "\"));void 0";
  const std::size_t scripts = kMessagesPerIteration / per_script;
  const std::size_t window = static_cast<std::size_t>(state.range(1));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    // Keep up to `window` scripts in flight at once.
    std::size_t issued = 0, finished = 0;
    auto on_done = [](GObject* source, GAsyncResult* result, gpointer data) {
      JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
      if (v) g_object_unref(v);
      ++*static_cast<std::size_t*>(data);
    };
    while (finished < scripts) {
      while (issued < scripts && issued - finished < window) {
        webkit_web_view_evaluate_javascript(b.view(), script.data(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, on_done, &finished);
        ++issued;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
  state.counters["script_bytes"] = static_cast<double>(script.size());
}

// The channel: a worker thread sends 4 KiB messages; the page acknowledges the
// last. range(0): 1 through the page extension, 0 by script evaluation.
void BM_ChannelSend4KiB(benchmark::State& state) {
  Bench& b = Bench::get();
  b.open(state.range(0) == 1);
  if (native_of(*b.window)->outbox()->delivery() != (state.range(0) == 1 ? PageDelivery::Extension : PageDelivery::Script)) {
    state.SkipWithError("the window does not deliver as asked");
    return;
  }
  for (auto _ : state) {
    b.channel_done = false;
    const auto start = std::chrono::steady_clock::now();
    b.eval_sync("window.__DESKTOP__.invoke('flood', { ch: window.ch }); void 0");
    b.iterate_until([&] { return b.channel_done.load(); });
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytesPerIteration));
}

// Long answers in pieces, and a trivial call made while they are delivered:
// its latency (ping_ms) stays one round trip or so, not the long answers' time.
// range(0): 1 through the page extension, 0 by script evaluation.
void BM_LongAnswers(benchmark::State& state) {
  Bench& b = Bench::get();
  b.open(state.range(0) == 1);
  (void)long_answer_json();
  double ping_ms = 0, worst_ping_ms = 0;
  for (auto _ : state) {
    b.long_done.reset();
    b.eval_sync("window.runLong(" + std::to_string(kLongAnswers) + "); void 0");
    b.iterate_until([&] { return b.long_done.has_value(); });
    const Json& done = *b.long_done;
    if (done["bytes"] != kLongAnswers * kLongAnswerBytes) {
      state.SkipWithError("a long answer did not arrive whole");
      return;
    }
    // The ping answered after the long answers: report the whole time.
    const double ping = done["pingMs"].get<double>() < 0 ? done["totalMs"].get<double>() : done["pingMs"].get<double>();
    ping_ms += ping;
    worst_ping_ms = std::max(worst_ping_ms, ping);
    state.SetIterationTime(done["totalMs"].get<double>() / 1000);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kLongAnswers * kLongAnswerBytes));
  state.counters["ping_ms"] = ping_ms / static_cast<double>(state.iterations());
  state.counters["worst_ping_ms"] = worst_ping_ms;
}

void BM_EvaluateTiny(benchmark::State& state) {
  Bench& b = Bench::get();
  b.open(true);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 50; ++i) b.eval_sync("1;void 0");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 50);
  }
}
BENCHMARK(BM_EvaluateTiny)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EvaluateJavascript)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->ArgNames({"KiB", "in_flight"})
    ->ArgsProduct({{64, 384, 1024}, {1, 2, 4}});
BENCHMARK(BM_ChannelSend4KiB)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2)->ArgName("extension")->Arg(1)->Arg(0);
BENCHMARK(BM_LongAnswers)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5)->ArgName("extension")->Arg(1)->Arg(0);

}  // namespace
}  // namespace vaxo
