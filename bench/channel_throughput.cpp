// Bytes per second from a native channel into a real page (4 KiB messages),
// through the page extension and through script evaluation, next to the
// ceiling of plain evaluate_javascript in the same window: the same messages
// in scripts of 64 KiB, of the outbox's batch size (384 KiB) and of 1 MiB,
// 1, 2 (the outbox's in-flight count) or 4 at a time. Also: long answers (4
// of 32 MiB at once) delivered in pieces, with the latency of a trivial call
// made while they are under way. Under load: streams flooding beside long
// answers, and many long reads at once (with a reload during them), each with
// the worst wait of a trivial call made every 50 ms, the time to the first
// and the last answer, and the program's peak resident memory above what it
// held before, next to the bytes of answers in flight; and the pixels of three
// images of 64 MiB asked for at once.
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
#include <fstream>
#include <optional>
#include <thread>

#include "fixtures/test_admission.hpp"
#include "framework/gtk/gtk_app_host.hpp"
#include "framework/host/app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/ipc/outbox.hpp"
#include "support/base64.hpp"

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

// A long answer of `size` letters made anew, 4 MiB at a time with a pause
// between (a read from a disk); `wanted` is asked between pieces.
std::string fresh_answer_json(std::size_t size, const std::function<bool()>& wanted) {
  constexpr std::size_t kChunk = 4u << 20;
  std::string t = "\"";
  t.reserve(size + 2);
  for (std::size_t at = 0; at < size; at += kChunk) {
    if (!wanted()) return {};
    if (at) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t n = std::min(kChunk, size - at);
    const std::size_t from = t.size();
    t.append(n, 'Q');
    for (std::size_t i = from; i < t.size(); i += 4096) t[i] = static_cast<char>('a' + (i >> 12) % 26);
  }
  t.push_back('"');
  return t;
}

// The process's resident memory now and its peak since the last reset, in MiB.
double status_mib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtod(line.c_str() + key.size(), nullptr) / 1024.0;
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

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
  // Trivial calls every 50 ms until stop() is called; the worst wait.
  const pinger = () => {
    const D = window.__DESKTOP__;
    let worst = 0, stopped = false;
    const tick = () => {
      if (stopped) return;
      const p0 = performance.now();
      D.invoke("ping").then(() => { worst = Math.max(worst, performance.now() - p0); });
      setTimeout(tick, 50);
    };
    tick();
    return { stop: () => { stopped = true; return worst; } };
  };
  // `streams` channels of `streamBytes` each beside `answers` long answers.
  window.runLoad = (streams, streamBytes, answers) => {
    const D = window.__DESKTOP__;
    const t0 = performance.now();
    const ping = pinger();
    let pending = streams + answers, bytes = 0, firstMs = -1;
    const one = () => {
      if (firstMs < 0) firstMs = performance.now() - t0;
      if (--pending === 0)
        D.invoke("load_done", { worstPingMs: ping.stop(), firstMs, totalMs: performance.now() - t0, bytes });
    };
    for (let i = 0; i < streams; i++) {
      const ch = new D.Channel(m => { bytes += m.data.length; if (m.last) one(); });
      D.invoke("flood_bytes", { ch, bytes: streamBytes });
    }
    for (let i = 0; i < answers; i++) D.invoke("long").then(v => { bytes += v.length; one(); });
  };
  // The pixels of `count` images made from one PNG, asked for at once.
  window.runPixels = async (png, count) => {
    const D = window.__DESKTOP__;
    const rids = [];
    for (let i = 0; i < count; i++) rids.push(await D.invoke("plugin:image|from_bytes", { bytesBase64: png }));
    const t0 = performance.now();
    const ping = pinger();
    let bytes = 0;
    await Promise.all(rids.map(rid => D.invoke("plugin:image|rgba", { rid }).then(v => { bytes += v.length; })));
    const worstPingMs = ping.stop(), totalMs = performance.now() - t0;
    for (const rid of rids) await D.invoke("plugin:resources|close", { rid });
    D.invoke("load_done", { worstPingMs, firstMs: -1, totalMs, bytes });
  };
  // `count` reads of `size` bytes at once; the answers are counted, not kept.
  window.runReads = (count, size) => {
    const D = window.__DESKTOP__;
    const t0 = performance.now();
    const ping = pinger();
    let pending = count, bytes = 0, firstMs = -1;
    for (let i = 0; i < count; i++) {
      D.invoke("big_read", { size }).then(v => {
        bytes += v.length;
        if (firstMs < 0) firstMs = performance.now() - t0;
        if (--pending === 0)
          D.invoke("load_done", { worstPingMs: ping.stop(), firstMs, totalMs: performance.now() - t0, bytes });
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
  std::optional<Json> load_done;
  std::atomic<int> reads_running{0};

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
            if (call.command == "flood_bytes") {
              ChannelRef channel = channel_arg(call, "ch");
              const std::size_t messages = call.args["bytes"].get<std::size_t>() / kMessageBytes;
              std::thread([channel, messages] {
                const std::string message = message_json(false);
                for (std::size_t i = 0; i + 1 < messages; ++i)
                  if (!channel->send(message)) return;
                channel->send(message_json(true));
              }).detach();
              call.responder.resolve(nullptr);
              return true;
            }
            if (call.command == "big_read") {
              // A fresh answer of its own, as a file read makes one.
              const std::size_t size = call.args["size"].get<std::size_t>();
              ++b->reads_running;
              std::thread([b, size, r = call.responder] {
                std::string text = fresh_answer_json(size, [&r] { return r.wanted(); });
                if (!text.empty()) r.resolve_json_text(std::move(text));
                --b->reads_running;
              }).detach();
              return true;
            }
            if (call.command == "load_done") {
              b->load_done = call.args;
              call.responder.resolve(nullptr);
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

// Streams flooding their channels beside long answers, and a trivial call
// every 50 ms: its worst wait. range(0) streams of range(1) MiB beside range(2)
// long answers of 32 MiB.
void BM_StreamsBesideLongAnswers(benchmark::State& state) {
  Bench& b = Bench::get();
  b.open(true);
  (void)long_answer_json();
  const auto streams = state.range(0);
  const std::size_t stream_bytes = static_cast<std::size_t>(state.range(1)) << 20;
  const auto answers = state.range(2);
  double worst = 0, total = 0;
  for (auto _ : state) {
    b.load_done.reset();
    b.eval_sync("window.runLoad(" + std::to_string(streams) + "," + std::to_string(stream_bytes) + "," +
                std::to_string(answers) + "); void 0");
    b.iterate_until([&] { return b.load_done.has_value(); });
    const Json& done = *b.load_done;
    if (done["bytes"] != streams * stream_bytes + answers * kLongAnswerBytes) {
      state.SkipWithError("the load did not arrive whole");
      return;
    }
    worst = std::max(worst, done["worstPingMs"].get<double>());
    total += done["totalMs"].get<double>();
    state.SetIterationTime(done["totalMs"].get<double>() / 1000);
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * (streams * stream_bytes + answers * kLongAnswerBytes)));
  state.counters["worst_ping_ms"] = worst;
  state.counters["total_ms"] = total / static_cast<double>(state.iterations());
}

// range(0) reads of range(1) MiB at once (each answer made anew on a thread of
// its own), and a trivial call every 50 ms: its worst wait, when the first
// answer arrived, and the peak resident memory above what the program held
// before (peak_mib), next to the answers' bytes (answers_mib).
void BM_ManyLongReads(benchmark::State& state) {
  Bench& b = Bench::get();
  b.open(true);
  const auto count = state.range(0);
  const std::size_t size = static_cast<std::size_t>(state.range(1)) << 20;
  double worst = 0, first = 0, peak = 0;
  for (auto _ : state) {
    b.load_done.reset();
    const double before = status_mib("VmRSS");
    reset_peak_rss();
    b.eval_sync("window.runReads(" + std::to_string(count) + "," + std::to_string(size) + "); void 0");
    b.iterate_until([&] { return b.load_done.has_value() && b.reads_running == 0; });
    peak = std::max(peak, status_mib("VmHWM") - before);
    const Json& done = *b.load_done;
    if (done["bytes"] != count * size) {
      state.SkipWithError("a read did not arrive whole");
      return;
    }
    worst = std::max(worst, done["worstPingMs"].get<double>());
    first += done["firstMs"].get<double>();
    state.SetIterationTime(done["totalMs"].get<double>() / 1000);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count * size));
  state.counters["worst_ping_ms"] = worst;
  state.counters["first_ms"] = first / static_cast<double>(state.iterations());
  state.counters["peak_mib"] = peak;
  state.counters["answers_mib"] = static_cast<double>(count * size) / (1 << 20);
}

// The same reads, and the page reloaded once they are under way: the memory
// the program still gains after the reload (what the old page asked for
// stops), and the wait for the new page's first trivial call.
void BM_ReloadDuringReads(benchmark::State& state) {
  Bench& b = Bench::get();
  b.open(true);
  const auto count = state.range(0);
  const std::size_t size = static_cast<std::size_t>(state.range(1)) << 20;
  double gained = 0, ping = 0;
  for (auto _ : state) {
    b.load_done.reset();
    b.eval_sync("window.runReads(" + std::to_string(count) + "," + std::to_string(size) + "); void 0");
    const auto start = std::chrono::steady_clock::now();
    b.iterate_until([&] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); });
    const int loads = b.finished_loads;
    webkit_web_view_reload(b.view());
    b.iterate_until([&] { return b.finished_loads > loads; });
    const double after_reload = status_mib("VmRSS");
    reset_peak_rss();
    const auto p0 = std::chrono::steady_clock::now();
    b.long_done.reset();
    b.eval_sync("window.__DESKTOP__.invoke('ping').then(() => window.__DESKTOP__.invoke('long_done', {})); void 0");
    b.iterate_until([&] { return b.long_done.has_value(); });
    ping = std::max(ping, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - p0).count());
    b.iterate_until([&] { return b.reads_running == 0; });
    gained = std::max(gained, status_mib("VmHWM") - after_reload);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  // The channel of the page the flood benchmark set up went with the reload.
  b.extension.reset();
  state.counters["gained_after_reload_mib"] = gained;
  state.counters["new_page_ping_ms"] = ping;
}

// The pixels of range(0) images of 4096 x 4096 (64 MiB each) asked for at
// once, and a trivial call every 50 ms: its worst wait.
void BM_ImagePixels(benchmark::State& state) {
  Bench& b = Bench::get();
  b.open(true);
  static const std::string png = [] {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 4096, 4096);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, "compression", "1", nullptr);
    g_object_unref(pixbuf);
    std::string encoded = base64_encode(std::string_view(buffer, size));
    g_free(buffer);
    return encoded;
  }();
  const auto count = state.range(0);
  double worst = 0;
  for (auto _ : state) {
    b.load_done.reset();
    b.eval_sync("window.runPixels(\"" + png + "\"," + std::to_string(count) + "); void 0");
    b.iterate_until([&] { return b.load_done.has_value(); });
    const Json& done = *b.load_done;
    if (done["bytes"] != count * base64_encoded_size(4096u * 4096 * 4)) {
      state.SkipWithError("the pixels did not arrive whole");
      return;
    }
    worst = std::max(worst, done["worstPingMs"].get<double>());
    state.SetIterationTime(done["totalMs"].get<double>() / 1000);
  }
  state.counters["worst_ping_ms"] = worst;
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
BENCHMARK(BM_StreamsBesideLongAnswers)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->ArgNames({"streams", "MiB", "answers"})
    ->Args({16, 32, 8})
    ->Args({24, 32, 4});
BENCHMARK(BM_ManyLongReads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->ArgNames({"reads", "MiB"})->Args({20, 64});
BENCHMARK(BM_ImagePixels)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2)->ArgName("images")->Arg(3);
BENCHMARK(BM_ReloadDuringReads)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->ArgNames({"reads", "MiB"})->Args({20, 64});

}  // namespace
}  // namespace vaxo
