// The bridge between a real page and the program: a real WebKitGTK window
// under Xvfb, pages from the app scheme and from a loopback HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "fixtures/http_server.hpp"
#include "fixtures/test_admission.hpp"
#include "fixtures/webview_app.hpp"
#include "framework/gtk/app_impl.hpp"
#include "framework/gtk/web_window.hpp"
#include "platform/private_copy.hpp"
#include "support/logger.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;


// The harness is shared by the tests of this process, so it is reset on both sides of each test:
// handlers, assets and windows set by one must not reach the next.
struct WebviewTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  void SetUp() override { h.reset(); }
  void TearDown() override {
    h.reset();
    log::uninstall_for_test();
  }

  WindowHandle open(const std::string& url) {
    auto window = h.open_main(url);
    EXPECT_TRUE(window) << (window ? "" : window.error());
    return *window;
  }
  // Runs the text as the body of an async function in the page, so it may use await, and its
  // return value comes back as JSON. A failure is recorded and gives a null value, which lets the
  // caller's comparisons fail without a crash.
  Json eval(const WindowHandle& w, const std::string& body) {
    auto result = h.eval(w, body);
    EXPECT_TRUE(result) << (result ? "" : result.error()) << "\n" << body;
    return result ? *result : Json();
  }
};

// One page makes a call for each way a call can end, and settle turns each promise into {ok} or
// {err}, so a single evaluation brings all the outcomes back for comparison.
TEST_F(WebviewTest, CallsSettleWithAnswersRefusalsAndErrors) {
  h.set_asset("/app.html", WebviewHarness::kBlankPage);
  std::vector<std::string> seen_labels, seen_urls;
  // Returning true says the command was taken, whatever became of its answer; false makes the
  // bridge reject the call with "Command ... not found".
  h.set_invoke([&](App&, Invocation& call) {
    if (call.command == "echo") {
      seen_labels.push_back(call.window->label());
      seen_urls.push_back(call.window->current_url().value_or("?"));
      call.responder.resolve(call.args);
    } else if (call.command == "later") {
      // The thread takes copies of the responder and the value, because the call itself is only a
      // reference that must not be used after the handler returns.
      std::thread([r = call.responder, v = call.args["v"]] { r.resolve(v); }).detach();
    } else if (call.command == "fail") {
      // A rejection may carry any JSON, not just text: the page's promise fails with this very
      // object.
      call.responder.reject(Json{{"code", 7}});
    } else if (call.command == "silent") {
      // never answers: the last copy of the responder goes away here
    } else if (call.command == "throws") {
      // The exception must not leave the bridge; its what() text becomes the rejection the page
      // sees.
      throw std::runtime_error("broken handler");
    } else {
      return false;
    }
    return true;
  });
  // The refusal text reaches the page unchanged. The handler does not know "forbidden" either, so
  // getting this text and not "not found" shows that admission is asked first.
  h.set_admission([](std::string_view label, std::string_view key, std::string_view url) -> Status {
    if (key == "forbidden") return err("Command forbidden not allowed by ACL");
    return test_admission_check(label, key, url);
  });
  // The page reaches this as "plugin:harness|ping": the plugin's name, a bar, then the command.
  h.add_plugin_command("ping", [](Invocation& call) { call.responder.resolve("pong"); });

  WindowHandle w = open("app://localhost/app.html");
  // The tricky value holds what could break text embedded in a script: quotes, line breaks, the
  // U+2028 and U+2029 separators, a closing script tag and a character outside the basic plane.
  // The cyclic object cannot be written as JSON, and invoke has to return a rejected promise for
  // it, since a plain throw would end this whole script.
  Json out = eval(w, R"JS(
    const D = window.__DESKTOP__;
    const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));
    const tricky = { s: "quote\" back\\ nl\n sep\u2028\u2029 </script> \u00e9\u20ac \ud83d\ude00", n: [1, 2.5, null, true, -0] };
    return {
      echo: await D.invoke("echo", tricky),
      echoTricky: tricky,
      noArgs: await D.invoke("echo"),
      later: await D.invoke("later", { v: 42 }),
      unknown: await settle(D.invoke("nope")),
      caseDiffers: await settle(D.invoke("Echo", {})),
      fail: await settle(D.invoke("fail")),
      silent: await settle(D.invoke("silent")),
      throws: await settle(D.invoke("throws")),
      forbidden: await settle(D.invoke("forbidden")),
      plugin: await D.invoke("plugin:harness|ping"),
      pluginUnknown: await settle(D.invoke("plugin:harness|nope")),
      noPlugin: await settle(D.invoke("plugin:missing|x")),
      cyclic: await settle((() => { const a = {}; a.a = a; return D.invoke("echo", a); })()),
    };
  )JS");
  // The original returns beside the echo, so both are compared after the same last trip out of the
  // page.
  EXPECT_EQ(out["echo"], out["echoTricky"]);
  // A call without arguments gives the handler an empty object, not null.
  EXPECT_EQ(out["noArgs"], Json::object());
  EXPECT_EQ(out["later"], 42);
  EXPECT_EQ(out["unknown"], (Json{{"err", "Command nope not found"}}));
  EXPECT_EQ(out["caseDiffers"], (Json{{"err", "Command Echo not found"}}));
  EXPECT_EQ(out["fail"], (Json{{"err", {{"code", 7}}}}));
  EXPECT_EQ(out["silent"], (Json{{"err", "Command silent ended without an answer"}}));
  EXPECT_EQ(out["throws"], (Json{{"err", "broken handler"}}));
  EXPECT_EQ(out["forbidden"], (Json{{"err", "Command forbidden not allowed by ACL"}}));
  EXPECT_EQ(out["plugin"], "pong");
  // The two failures differ: an unknown command of a known plugin is named without its prefix,
  // while an unknown plugin is named itself.
  EXPECT_EQ(out["pluginUnknown"], (Json{{"err", "Command nope not found"}}));
  EXPECT_EQ(out["noPlugin"], (Json{{"err", "plugin missing not found"}}));
  // Only the presence of an error is checked, as its wording belongs to the script engine.
  EXPECT_TRUE(out["cyclic"].contains("err"));
  ASSERT_FALSE(seen_labels.empty());
  EXPECT_EQ(seen_labels[0], "main");
  EXPECT_EQ(seen_urls[0], "app://localhost/app.html");
}

// Sends five calls that cannot be decoded and one that can. Each bad call must settle with an
// error that says why, since a dropped one would leave the page waiting for ever, and none may
// reach a handler.
TEST_F(WebviewTest, CallsWhoseArgumentsCannotBeDecodedAreRejectedNeverDropped) {
  h.set_asset("/app.html", WebviewHarness::kBlankPage);
  // Both the application's handler and the plugin command add to this count, so it covers either
  // route a bad call might slip through.
  std::atomic<int> handled{0};
  h.set_invoke([&](App&, Invocation& call) {
    if (call.command != "echo") return false;
    ++handled;
    call.responder.resolve(call.args);
    return true;
  });
  h.add_plugin_command("read", [&](Invocation& call) {
    ++handled;
    call.responder.resolve(call.args);
  });

  WindowHandle w = open("app://localhost/app.html");
  // Half of a surrogate pair has no UTF-8 form, so it is tried in a plain value, in nested
  // messages, in a plugin call and in the command name. The array is nested some 200 deep to pass
  // the decoder's limit. The last call holds a complete pair and has to succeed.
  Json out = eval(w, R"JS(
    const D = window.__DESKTOP__;
    const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));
    let deep = [];
    for (let i = 0; i < 200; i++) deep = [deep];
    return [
      await settle(D.invoke("echo", { x: "a\ud800b" })),
      await settle(D.invoke("echo", { nested: deep })),
      await settle(D.invoke("echo", { message: { type: "command", command: "\ud800" } })),
      await settle(D.invoke("plugin:harness|read", { message: { path: "\udfff" } })),
      await settle(D.invoke("ec\ud800ho", {})),
      await settle(D.invoke("echo", { fine: "\ud83d\ude00" })),
    ];
  )JS");
  ASSERT_EQ(out.size(), 6u) << out.dump();
  // In the order of the first five calls: the part of the error text that names the cause.
  const char* expected[] = {"surrogate", "recursion limit exceeded", "surrogate", "surrogate", "command name"};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(out[i].contains("err")) << out[i].dump();
    const std::string text = out[i]["err"].get<std::string>();
    EXPECT_NE(text.find("could not be decoded"), std::string::npos) << text;
    EXPECT_NE(text.find(expected[i]), std::string::npos) << text;
  }
  // The error names the command in full, plugin prefix included, so the page can tell which call
  // failed.
  EXPECT_NE(out[3]["err"].get<std::string>().find("plugin:harness|read"), std::string::npos);
  // The surrogate pair d83d de00 arrives as one character of four UTF-8 bytes, f0 9f 98 80.
  EXPECT_EQ(out[5], (Json{{"ok", {{"fine", "\xF0\x9F\x98\x80"}}}}));
  EXPECT_EQ(handled.load(), 1) << "a call that could not be decoded reached its handler";
}

// A frame from another origin can still reach the engine's message port, so the key that goes with
// each message has to keep its calls out. The test watches three sides: what the frame could see,
// which commands reached the handler, and what was logged.
TEST_F(WebviewTest, CrossOriginFrameGetsNoBridgeAndItsForgedCallsNoAnswer) {
  test::HttpServer server{test::not_found_answer()};
  // The report starts as null and is filled by the frame's message, which gives the test something
  // to wait for.
  server.set_page("/top.html", std::string(R"(<!doctype html><script>
      window.frameReport = null;
      addEventListener("message", e => { window.frameReport = e.data; });
    </script><iframe src=")") + server.url("/frame.html") + R"("></iframe>)");
  // Two forgeries are posted, one with a made-up key on a line before the call and one with no key
  // line at all. The frame reports "posted" when the port took both, so their failure further on
  // is not just a missing port.
  server.set_page("/frame.html", R"(<!doctype html><script>
      let forged = "none";
      try {
        const port = window.webkit.messageHandlers.vaxoDesktopIpc;
        const call = JSON.stringify({ t: "guess", id: 1, cmd: "forged", args: {} });
        port.postMessage("0".repeat(64) + "\n" + call);
        port.postMessage(call);
        forged = "posted";
      } catch (e) { forged = "error: " + e; }
      parent.postMessage({ bridge: typeof window.__DESKTOP__, forged }, "*");
    </script>)");
  std::mutex log_mutex;
  std::vector<std::string> lines;
  // Lines may come from other threads than the one that reads them, hence the lock here and in the
  // counter below.
  log::install_for_test(log::Filter::parse("warn"), [&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    lines.emplace_back(line);
  });
  std::atomic<int> forged_calls{0}, echo_calls{0};
  h.set_invoke([&](App&, Invocation& call) {
    if (call.command == "forged") ++forged_calls;
    if (call.command == "echo") ++echo_calls;
    call.responder.resolve(call.args);
    return true;
  });

  // http://localhost:* is admitted; the frame comes from 127.0.0.1, another origin.
  WindowHandle w = open(server.url("/top.html", "localhost"));
  // An evaluation may fail or time out while the page is still loading; that counts as "not yet",
  // not as a failure.
  ASSERT_TRUE(h.wait_until([&] {
    auto r = h.eval(w, "return window.frameReport !== null;", 5s);
    return r && *r == true;
  }));
  Json report = eval(w, "return window.frameReport;");
  EXPECT_EQ(report["bridge"], "undefined");
  EXPECT_EQ(report["forged"], "posted");
  auto dropped = [&] {
    std::lock_guard lock(log_mutex);
    int n = 0;
    for (auto& l : lines) n += l.find("did not carry the invoke key") != std::string::npos;
    return n;
  };
  // Both forged messages must have been seen and turned down before the counts below mean
  // anything; checked earlier, a zero might only show that they had not arrived.
  ASSERT_TRUE(h.wait_until([&] { return dropped() >= 2; }));
  // The top frame's bridge works (its call comes after the forged ones).
  EXPECT_EQ(eval(w, "return await window.__DESKTOP__.invoke('echo', { a: 1 });"), (Json{{"a", 1}}));
  EXPECT_EQ(echo_calls, 1);
  EXPECT_EQ(forged_calls, 0);
  // A warning about a wrong key must not print the real one.
  for (auto& l : lines) EXPECT_EQ(l.find(impl_of(WebviewHarness::get().app()).invoke_key), std::string::npos);
}

// Keeps the responder and channel of a first document, loads the page again and uses them once
// more. Call ids start over in each document, so an old answer let through would settle the new
// document's call with the same id.
TEST_F(WebviewTest, AnswersAndChannelsOfAReplacedDocumentAreDropped) {
  h.set_asset("/doc.html", WebviewHarness::kBlankPage);
  std::vector<Responder> held;
  std::vector<ChannelRef> channels;
  h.set_invoke([&](App&, Invocation& call) {
    if (call.command != "hold") return false;
    // Holding a copy keeps the call open; once the last copy went away, it would be rejected as
    // ended without an answer.
    held.push_back(call.responder);
    channels.push_back(channel_arg(call, "ch"));
    return true;
  });
  WindowHandle w = open("app://localhost/doc.html");
  // The script does not wait for the call, which stays unanswered for now; the evaluation would
  // otherwise not return.
  eval(w, R"JS(
    window.got = [];
    window.__DESKTOP__.invoke("hold", { ch: new window.__DESKTOP__.Channel(m => window.got.push(m)) })
      .then(v => window.got.push("reply:" + v));
  )JS");
  ASSERT_TRUE(h.wait_until([&] { return held.size() == 1; }));
  ASSERT_TRUE(channels[0]);
  ASSERT_TRUE(channels[0]->send("\"old-doc-message\""));
  // Seeing one message arrive first proves that the channel worked, so its later failure comes
  // from the new document.
  ASSERT_TRUE(h.wait_until([&] { return eval(w, "return window.got.length;") == 1; }));

  // Load the same page again: a new document, whose first call has the same id (1).
  const std::size_t loads = h.finished_loads("main");
  // The number of finished loads was noted before this, because both documents have the same
  // address and the URL could not show that the second one is there.
  ASSERT_TRUE(w.navigate("app://localhost/doc.html"));
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("main") > loads; }));
  eval(w, R"JS(
    window.got = [];
    window.__DESKTOP__.invoke("hold", { ch: new window.__DESKTOP__.Channel(m => window.got.push(m)) })
      .then(v => window.got.push("reply:" + v));
  )JS");
  ASSERT_TRUE(h.wait_until([&] { return held.size() == 2; }));

  // A sender learns of the loss from the false return. A responder has no such return, so the next
  // line's answer just disappears.
  EXPECT_FALSE(channels[0]->send("\"stale\""));  // the old document's channel fails
  held[0].resolve("stale");                     // computed for the old document: dropped
  ASSERT_TRUE(channels[1]->send("\"fresh-message\""));
  held[1].resolve("fresh");
  ASSERT_TRUE(h.wait_until([&] { return eval(w, "return window.got.length;") == 2; }));
  // The whole list is compared: a stale answer let through would have settled this document's
  // promise first and shown up here as "reply:stale".
  EXPECT_EQ(eval(w, "return window.got;"), (Json{"fresh-message", "reply:fresh"}));
}

// A worker sends numbered messages and then answers with how many went out. The page looks at its
// list as soon as the answer arrives, so a message delivered late would be missing from the count.
TEST_F(WebviewTest, ChannelDeliversInOrderBeforeTheAnswer) {
  h.set_asset("/stream.html", WebviewHarness::kBlankPage);
  h.set_invoke([&](App&, Invocation& call) {
    if (call.command != "stream") return false;
    ChannelRef channel = channel_arg(call, "onEvent");
    const int count = call.args["count"].get<int>();
    std::thread([channel, count, r = call.responder] {
      int sent = 0;
      for (int i = 0; i < count; ++i) {
        // The length changes from message to message: number 100 has 100 % 97 = 3 letters before
        // the ending. That ending holds a quote, a backslash, a line feed and U+2028, each of
        // which needs care on the way into a script.
        if (!channel->send(dump_json(Json{{"i", i}, {"text", std::string(i % 97, 'x') + "\"\\\n\xE2\x80\xA8"}})))
          break;
        // Counts messages accepted, not tried, so a failed send shows up as a smaller number in
        // the answer.
        ++sent;
      }
      r.resolve(sent);
    }).detach();
    return true;
  });
  WindowHandle w = open("app://localhost/stream.html");
  // The length is read straight after the first await, with no time given for stragglers. The
  // second call reuses the channel object and adds 10, which makes 3010.
  Json out = eval(w, R"JS(
    const got = [];
    const channel = new window.__DESKTOP__.Channel(m => got.push(m));
    const sent = await window.__DESKTOP__.invoke("stream", { onEvent: channel, count: 3000 });
    let ordered = true;
    got.forEach((m, k) => { if (m.i !== k || !m.text.endsWith("\"\\\n\u2028")) ordered = false; });
    const first = got.length;
    // The same channel handed to a second call still receives.
    const again = await window.__DESKTOP__.invoke("stream", { onEvent: channel, count: 10 });
    return { sent, received: first, ordered, again, total: got.length, channelArg: JSON.stringify(channel) };
  )JS");
  EXPECT_EQ(out["sent"], 3000);
  EXPECT_EQ(out["received"], 3000);
  EXPECT_EQ(out["ordered"], true);
  EXPECT_EQ(out["again"], 10);
  EXPECT_EQ(out["total"], 3010);
  // In the arguments a channel is written as a marker string with its number, which channel_arg
  // turns back into something to send on.
  EXPECT_EQ(out["channelArg"], "\"__CHANNEL__:1\"");
}

// Long answers go to the page in pieces; a short answer and a channel
// message queued behind them reach the page before any long answer is
// complete, and each long answer still arrives whole.
TEST_F(WebviewTest, AShortAnswerOvertakesLongAnswersThatStillArriveWhole) {
  h.set_asset("/long.html", WebviewHarness::kBlankPage);
  constexpr int kLong = 3;
  constexpr std::size_t kLongBytes = 12u << 20;
  // Text that is not all plain: quotes, backslashes, line breaks and
  // characters of two, three and four bytes, some on a piece's boundary. A
  // block of an odd length, repeated: the pieces cut it in ever other places.
  auto long_text = [](int n) {
    // The parts are one to four bytes long in UTF-8: three ASCII characters that need escaping,
    // then é, U+2028 and an emoji.
    static constexpr std::string_view kParts[] = {"\"", "\\", "\n", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"};
    std::string block;
    std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(n);
    while (block.size() < 99991) {
      // A xorshift generator with a fixed seed for each text: the content looks random but is the
      // same in every run. About one step in 61 adds a special part, the others a letter.
      x ^= x << 13, x ^= x >> 17, x ^= x << 5;
      if (x % 61 == 0)
        block += kParts[(x >> 8) % std::size(kParts)];
      else
        block.push_back(static_cast<char>('a' + x % 26));
    }
    std::string text;
    // The loop below may pass the target by less than one block, so this reserve is enough and the
    // text is not moved while it grows.
    text.reserve(kLongBytes + block.size());
    while (text.size() < kLongBytes) text += block;
    return text;
  };
  // Shared with the command threads, which may outlive a failed test.
  struct Answers {
    // Filled before the handler is installed and only read afterwards, so the threads need no lock
    // for it.
    std::vector<std::string> json;
    std::atomic<int> calls{0};
    // Holds the long answers back until all four calls have arrived.
    std::atomic<bool> go{false};
    // Raised after an answer has been handed over, so the short command's thread, on seeing three,
    // knows that all the long ones are ahead of it.
    std::atomic<int> posted{0};
    std::atomic<bool> short_posted{false};
  };
  auto answers = std::make_shared<Answers>();
  std::vector<std::string> digests;
  for (int i = 0; i < kLong; ++i) {
    const std::string text = long_text(i);
    // The page sends back a digest of each text, so 12 MiB answers need not make the trip again to
    // be compared.
    digests.push_back(sha256_hex(text));
    std::string json = "\"";
    append_js_string_escaped(json, text);  // its escapes are JSON's too
    answers->json.push_back(json + "\"");
  }
  // Sleeps without running the main loop, unlike the harness's wait_until. It gives up after 60 s
  // and does not say so: the caller checks its own condition, and a detached thread cannot wait
  // for ever.
  auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  h.set_invoke([answers, wait_for](App&, Invocation& call) {
    if (call.command == "long") {
      ++answers->calls;
      std::thread([answers, wait_for, i = call.args["i"].get<std::size_t>(), r = call.responder] {
        wait_for([&] { return answers->go.load(); });
        // The text is already JSON and is passed on as it stands, which spares building and
        // writing out a value of this size.
        r.resolve_json_text(answers->json.at(i));
        ++answers->posted;
      }).detach();
      return true;
    }
    if (call.command == "short") {
      ++answers->calls;
      // Answers after every long answer, and after a message on its channel.
      std::thread([answers, wait_for, channel = channel_arg(call, "ch"), r = call.responder] {
        wait_for([&] { return answers->posted == kLong; });
        channel->send("\"message\"");
        r.resolve("short");
        answers->short_posted = true;
      }).detach();
      return true;
    }
    return false;
  });
  WindowHandle w = open("app://localhost/long.html");
  // Starts the four calls and leaves their promises on the window without waiting for them,
  // because no answer is released until this evaluation has returned. Each promise notes its time
  // of arrival on one clock that starts at t0.
  ASSERT_TRUE(h.eval(w, R"JS(
    const D = window.__DESKTOP__;
    const t0 = performance.now();
    window.longs = [0, 1, 2].map(i => D.invoke("long", { i }).then(v => ({ v, at: performance.now() - t0 })));
    window.message = null;
    const ch = new D.Channel(m => { window.message = { m, at: performance.now() - t0 }; });
    window.short = D.invoke("short", { ch }).then(v => ({ v, at: performance.now() - t0 }));
  )JS"));
  // Three long calls and the short one. Their handlers run from the main loop, so this wait has to
  // be the kind that keeps it going.
  ASSERT_TRUE(h.wait_until([&] { return answers->calls == kLong + 1; }));
  // The window's thread stays away from its main loop while the answers are
  // posted, so all of them are queued before the page is sent any: the long
  // answers first, then the message and the short answer.
  answers->go = true;
  wait_for([&] { return answers->short_posted.load(); });
  ASSERT_TRUE(answers->short_posted);
  // TextEncoder gives UTF-8, the same bytes the program hashed, so the hex digests can be compared
  // directly. The digests are worked out after the arrival times were taken and do not change
  // them.
  auto out = h.eval(w, R"JS(
    const hex = async s => Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(s))),
                                      b => b.toString(16).padStart(2, "0")).join("");
    const short = await window.short;
    const result = { short, message: window.message, longs: [] };
    for (const d of await Promise.all(window.longs)) result.longs.push({ digest: await hex(d.v), at: d.at });
    return result;
  )JS", 120s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ((*out)["short"]["v"], "short");
  EXPECT_EQ((*out)["message"]["m"], "message");
  const double short_at = (*out)["short"]["at"].get<double>();
  // The message was sent first, but the page's clock may be coarse enough to give both the same
  // time, so equal is allowed.
  EXPECT_LE((*out)["message"]["at"].get<double>(), short_at);
  ASSERT_EQ((*out)["longs"].size(), static_cast<std::size_t>(kLong));
  for (int i = 0; i < kLong; ++i) {
    const Json& l = (*out)["longs"][i];
    EXPECT_EQ(l["digest"], digests[i]) << i;
    // Strictly earlier than each long answer: the short one was queued last and still has to be
    // first.
    EXPECT_LT(short_at, l["at"].get<double>()) << i;
  }
}

// A flood into a page that keeps up slowly, then one that stalls, then one that goes away.
TEST_F(WebviewTest, FloodStaysBoundedAndFailsWhenThePageStallsOrGoesAway) {
  h.set_asset("/flood.html", WebviewHarness::kBlankPage);
  h.set_asset("/other.html", WebviewHarness::kBlankPage);
  struct Flood {
    std::atomic<int> sent{0};
    // Set after failed_at_ms, so whoever sees it true can read the time as well.
    std::atomic<bool> failed{false};
    std::atomic<std::int64_t> started_at_ms{0};
    std::atomic<std::int64_t> send_started_at_ms{0};  // of the latest send
    std::atomic<std::int64_t> failed_at_ms{0};
  };
  auto flood = std::make_shared<Flood>();
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // The command "flood" sends 4 KiB messages on the page's channel until a send fails.
  auto install_flood = [&](std::shared_ptr<Flood> record) {
    h.set_invoke([record, now_ms](App&, Invocation& call) {
      if (call.command != "flood") return false;
      ChannelRef channel = channel_arg(call, "ch");
      std::thread([channel, record, now_ms] {
        // 4096 letters and two quotes make 4098 bytes, so a budget of 64 KiB fills after about 16
        // messages.
        const std::string message = dump_json(Json(std::string(4096, 'f')));
        record->started_at_ms = now_ms();
        // The count goes up after a successful send; the one that fails leaves through the break
        // and is not included.
        for (;; ++record->sent) {
          record->send_started_at_ms = now_ms();
          if (!channel->send(message)) break;
        }
        record->failed_at_ms = now_ms();
        record->failed = true;
      }).detach();
      // Answered at once, while the thread goes on sending, so the script that started the flood
      // can return.
      call.responder.resolve(nullptr);
      return true;
    });
  };
  install_flood(flood);

  // 1. The page stalls for 4 s on the first message: the sender waits, then
  //    fails at its deadline (1.5 s here) while memory stays within the budget.
  WindowHandle w = open("app://localhost/flood.html");
  auto outbox = native_of(w)->outbox();
  // The callback spins for 4 s on the first message only. During that time the page takes nothing
  // more, and the room in the budget runs out.
  eval(w, R"JS(
    window.count = 0;
    const ch = new window.__DESKTOP__.Channel(() => {
      if (window.count++ === 0) { const end = Date.now() + 4000; while (Date.now() < end) {} }
    });
    await window.__DESKTOP__.invoke("flood", { ch });
  )JS");
  ASSERT_TRUE(h.wait_until([&] { return flood->failed.load(); }, 10s));
  // Measured from the sender's own start: the page's script may report back late.
  const auto waited = flood->failed_at_ms - flood->started_at_ms;
  EXPECT_GE(waited, 1000);  // it waited for room instead of failing at once
  EXPECT_LT(waited, 4000);  // and gave up before the page woke up
  // The peak may pass the budget by a single message: 65536 + 4160 = 69696 bytes, where the extra
  // 64 allow for what is wrapped around the text.
  const std::size_t budget = 64 * 1024, one_message = 4096 + 64;
  EXPECT_LE(outbox->peak_channel_pending_bytes(), budget + one_message);
  EXPECT_GT(flood->sent, 0);

  // 2. A page that keeps up, then goes away: the sender fails at once, not at its deadline.
  ASSERT_TRUE(h.wait_until([&] {
    // A page that is still spinning cannot answer, so each try gets 2 s and a failed one is
    // repeated. An answer means the stall is over.
    auto r = h.eval(w, "return window.count;", 2s);
    return r && r->is_number() && r->get<int>() >= 1;
  }, 10s));
  flood = std::make_shared<Flood>();
  // The handler is replaced before the page calls again, so the new flood reports into the fresh
  // record.
  install_flood(flood);
  eval(w, R"JS(
    window.received = 0;
    const ch = new window.__DESKTOP__.Channel(() => { window.received++; });
    await window.__DESKTOP__.invoke("flood", { ch });
  )JS");
  ASSERT_TRUE(h.wait_until([&] { return flood->sent > 200; }, 10s));  // ~800 KiB through a 64 KiB budget
  // Far more than the budget has gone through by now, so room was given back as the page received;
  // a healthy flood must still be running here.
  EXPECT_FALSE(flood->failed);
  EXPECT_LE(outbox->peak_channel_pending_bytes(), budget + one_message);
  // Leaves the page while the sender is at work, so the failure can be put down to the document
  // going away.
  ASSERT_TRUE(w.navigate("app://localhost/other.html"));
  ASSERT_TRUE(h.wait_until([&] { return flood->failed.load(); }, 10s));
  // The send that failed ended before its deadline could end it: a sender
  // left waiting for room in the gone document would wait the whole 1.5 s.
  EXPECT_LT(flood->failed_at_ms - flood->send_started_at_ms, 1500);
}

// Loads one page with a policy and one without. The same inline script must be blocked in the
// first and run in the second, which shows that the header decides and not the app scheme.
TEST_F(WebviewTest, AppSchemeServesOnlyAssetsWithTheirPolicyHeader) {
  // script-src lets in scripts from the page's own origin but no inline ones. Fetches have no
  // directive of their own and fall back to default-src, which admits the loopback server on any
  // port.
  const std::string csp = "default-src 'self' http://127.0.0.1:*; script-src 'self'";
  h.set_asset("/csp.html",
              "<!doctype html><script>window.inlineRan = true;</script><script src=\"/ok.js\"></script>", "text/html",
              csp);
  h.set_asset("/ok.js", "window.externalRan = true;", "text/javascript");
  h.set_asset("/nocsp.html", "<!doctype html><script>window.inlineRan = true;</script>");
  test::HttpServer server{test::not_found_answer()};
  server.set_page("/probe", "{}", "application/json");
  WindowHandle w = open("app://localhost/csp.html");
  // The URL parser resolves "/../ok.js" to "/ok.js" before the request is made, and the query does
  // not take part in finding the asset, so the dotted address is answered with 200.
  Json out = eval(w, "const probeUrl = '" + server.url("/probe") + "';" + R"JS(
    const page = await fetch("/csp.html");
    return {
      inline: typeof window.inlineRan,
      external: window.externalRan === true,
      bridge: typeof window.__DESKTOP__,
      header: page.headers.get("Content-Security-Policy"),
      found: (await fetch("/ok.js")).status,
      missing: (await fetch("/missing.txt")).status,
      dotted: (await fetch("/../ok.js?x=1")).status,
      secure: window.isSecureContext,
      // The start page probes the service's origin the same way (a CORS fetch).
      probe: (await fetch(probeUrl, { cache: "no-store" })).status,
    };
  )JS");
  EXPECT_EQ(out["inline"], "undefined");  // blocked by the header's policy
  EXPECT_EQ(out["external"], true);
  EXPECT_EQ(out["bridge"], "object");  // the bridge is the program's, not the page's
  EXPECT_EQ(out["header"], csp);
  EXPECT_EQ(out["found"], 200);
  EXPECT_EQ(out["missing"], 404);
  EXPECT_EQ(out["dotted"], 200);
  EXPECT_EQ(out["secure"], true);
  EXPECT_EQ(out["probe"], 200);
  std::vector<std::string> probe_origins;
  for (const auto& r : server.requests_for("/probe")) probe_origins.push_back(r.header("Origin").value_or(""));
  // Exactly one request is expected, and it has to carry the app scheme's origin: that is the
  // value a service sees when it decides whether to answer the page.
  EXPECT_EQ(probe_origins, std::vector<std::string>{"app://localhost"});

  w = open("app://localhost/nocsp.html");
  EXPECT_EQ(eval(w, "return window.inlineRan === true;"), true);
}

// Sends the page to a port that refuses the connection. The user must be left on the page they
// had, with a working bridge, and not on the engine's error page.
TEST_F(WebviewTest, BuiltInPageStaysOnAFailedLoad) {
  h.set_asset("/start.html", "<!doctype html><script>window.startMarker = 1;</script>");
  // Its port is one where connections are refused, so the load fails quickly and does not wait for
  // a time limit.
  test::RefusingPort nothing_listens;
  const std::string refused = "http://127.0.0.1:" + std::to_string(nothing_listens.port()) + "/";
  std::mutex log_mutex;
  std::vector<std::string> lines;
  log::install_for_test(log::Filter::parse("warn"), [&](std::string_view line) {
    std::lock_guard lock(log_mutex);
    lines.emplace_back(line);
  });
  WindowHandle w = open("app://localhost/start.html");
  // The timer lets this evaluation return before the navigation begins; otherwise its own answer
  // could be caught up in the change of page.
  eval(w, "setTimeout(() => { location.href = '" + refused + "'; }, 0);");
  // The warning marks the moment when the load has failed. Looking at the page before that would
  // prove nothing, since it is still there while the attempt goes on.
  ASSERT_TRUE(h.wait_until([&] {
    std::lock_guard lock(log_mutex);
    for (auto& l : lines)
      if (l.find("could not load http://127.0.0.1/:") != std::string::npos) return true;  // logged without its port
    return false;
  }));
  EXPECT_EQ(eval(w, "return [window.startMarker, location.href];"), (Json{1, "app://localhost/start.html"}));
  // The program's idea of the address has to agree with the page's, and not keep the one that
  // failed.
  EXPECT_EQ(w.url(), "app://localhost/start.html");
  // The page keeps its bridge: the same document, the same token.
  h.set_invoke([](App&, Invocation& call) {
    call.responder.resolve(true);
    return true;
  });
  // The handler was set after the failed load, so this answer can only come from a call made
  // since.
  EXPECT_EQ(eval(w, "return await window.__DESKTOP__.invoke('still_here');"), true);
}

// Emits to a page that listens, then to one whose listen call was refused. Listening is itself a
// command that goes through admission, so the refusal is made there and not at each event.
TEST_F(WebviewTest, EventsReachListenersOfAdmittedPagesOnly) {
  h.set_asset("/events.html", WebviewHarness::kBlankPage);
  WindowHandle w = open("app://localhost/events.html");
  eval(w, R"JS(
    window.events = [];
    const handler = e => window.events.push(e);
    window.off = await window.__DESKTOP__.event.listen("agent-input-notification-open", handler);
  )JS");
  h.app().emit_to("main", "agent-input-notification-open", Json{{"chatId", "c1"}});
  // Nobody listens for this name; the comparison with exactly one event below would show it if it
  // were delivered anyway.
  h.app().emit_to("main", "unheard", 1);
  ASSERT_TRUE(h.wait_until([&] { return eval(w, "return window.events.length;") == 1; }));
  // A listener gets an object with the event's name and its payload, not the bare payload.
  EXPECT_EQ(eval(w, "return window.events[0];"),
            (Json{{"event", "agent-input-notification-open"}, {"payload", {{"chatId", "c1"}}}}));

  // A page that may not listen is refused and gets nothing.
  h.set_admission([](std::string_view, std::string_view key, std::string_view) -> Status {
    return err(not_allowed_by_acl(key));
  });
  w = open("app://localhost/events.html");
  Json refused = eval(w, R"JS(
    window.events = [];
    return await window.__DESKTOP__.event.listen("agent-input-notification-open", e => window.events.push(e))
      .then(() => "listening", e => e);
  )JS");
  // The promise fails with the plain text, which names listening by its key as a plugin command.
  EXPECT_EQ(refused, "Command plugin:event|listen not allowed by ACL");
  h.app().emit_to("main", "agent-input-notification-open", Json{{"chatId", "c2"}});
  // Round trip through the page so anything sent before would have arrived.
  eval(w, "await window.__DESKTOP__.invoke('x').catch(() => {});");
  EXPECT_EQ(eval(w, "return window.events.length;"), 0);
}

TEST_F(WebviewTest, ConfiguredSizesAreTheWebViewsWithTheMenuBarOnTop) {
  h.set_asset("/app.html", WebviewHarness::kBlankPage);
  auto opened = h.open_main("app://localhost/app.html", 20s, [](WindowConfig& c) {
    c.width = 1280;
    c.height = 800;
    c.min_width = 900;
    c.min_height = 600;
  });
  ASSERT_TRUE(opened) << opened.error();
  WindowHandle w = *opened;
  // Polls until the page reports the expected size and returns the last one seen, so a failure
  // prints the real numbers. An evaluation error is kept as a string, which cannot equal a pair of
  // numbers.
  auto inner_size_becomes = [&](const Json& expected) {
    Json seen;
    h.wait_until([&] {
      auto size = h.eval(w, "return [window.innerWidth, window.innerHeight];");
      seen = size ? *size : Json(size.error());
      return seen == expected;
    });
    return seen;
  };
  // Measured inside the page: the menu bar takes its height from the window and not from the 800
  // asked for.
  EXPECT_EQ(inner_size_becomes(Json{1280, 800}), (Json{1280, 800}));
  // Made smaller than allowed: the page keeps the minimum.
  gtk_window_resize(native_of(w)->native_window(), 300, 200);
  // The request for 300 x 200 is raised to the minimum, which counts for the web view as well: the
  // page gets the full 900 x 600.
  EXPECT_EQ(inner_size_becomes(Json{900, 600}), (Json{900, 600}));
}

TEST_F(WebviewTest, AHiddenPageKeepsItsTimersWhenBackgroundThrottlingIsOff) {
  h.set_asset("/app.html", WebviewHarness::kBlankPage);
  // Ticks of a 10 ms interval over 1.5 s of a hidden page (150 at full rate).
  auto hidden_ticks = [&](bool throttling) -> int {
    auto opened = h.open_main("app://localhost/app.html", 20s,
                              [&](WindowConfig& c) { c.background_throttling = throttling; });
    EXPECT_TRUE(opened) << opened.error();
    if (!opened) return -1;
    WindowHandle w = *opened;
    gtk_widget_hide(GTK_WIDGET(native_of(w)->native_window()));
    // Counting starts once the page itself says it is hidden; ticks from the time before would run
    // at full rate and blur the result.
    EXPECT_TRUE(h.wait_until([&] {
      auto state = h.eval(w, "return document.visibilityState;");
      return state && *state == "hidden";
    }));
    Json ticks = eval(w, R"JS(
      let n = 0;
      const id = setInterval(() => n++, 10);
      await new Promise(resolve => setTimeout(resolve, 1500));
      clearInterval(id);
      return n;
    )JS");
    return ticks.is_number_integer() ? ticks.get<int>() : -1;
  };
  // The engine's default slows a hidden page down; turned off, it runs on.
  EXPECT_LT(hidden_ticks(true), 40);
  // Half the full rate of 150 is enough here, which leaves room for a busy machine and stays well
  // clear of the 40 that a throttled page must not reach.
  EXPECT_GT(hidden_ticks(false), 75);
}

// A key press and release with modifiers, as GTK delivers them to the window.
void press_key(GtkWindow* window, guint keyval, GdkModifierType modifiers) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* keyboard = gdk_seat_get_keyboard(gdk_display_get_default_seat(display));
  GdkKeymapKey* keys = nullptr;
  gint n_keys = 0;
  // Finds a physical key that produces the symbol, as a real event carries its code and group too.
  // When the layout has none, both are left at 0.
  gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n_keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    // The event owns a reference to its window, which gdk_event_free gives back; without the extra
    // one here the window would lose a reference it still needs.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window))));
    event->key.send_event = FALSE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.state = modifiers;
    event->key.keyval = keyval;
    event->key.hardware_keycode = n_keys > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
    event->key.group = n_keys > 0 ? static_cast<guint8>(keys[0].group) : 0;
    gdk_event_set_device(event, keyboard);
    gtk_main_do_event(event);
    gdk_event_free(event);
  }
  g_free(keys);
}

// Ctrl+W means different things to a text field, a key handler and the menu. In each case the page
// must be offered the key first, and the window closes only when nothing in the page took it.
TEST_F(WebviewTest, KeysGoToThePageFirstAndOnlyUnhandledOnesReachTheMenu) {
  h.set_asset("/keys.html",
              "<!doctype html><body><input id=field value='hello world'><div id=box tabindex=0>box</div><script>"
              "window.seen = 0;"
              "document.addEventListener('keydown', () => window.seen++);"
              "document.getElementById('box').addEventListener('keydown', e => e.preventDefault());"
              "</script></body>");
  GtkSettings* settings = gtk_settings_get_default();
  struct Case {
    const char* focus;      // script that puts the focus somewhere
    const char* key_theme;  // GTK key bindings of text fields
    bool closes;            // Ctrl+W reaches the menu's "Close Window"
    // Null where the window closes and no field is left to read.
    const char* field;      // the text field's value afterwards
  } cases[] = {
      // With Emacs bindings a text field deletes a word on Ctrl+W.
      {"const f = document.getElementById('field'); f.focus(); f.setSelectionRange(11, 11);", "Emacs", false,
       "hello "},
      // A terminal or any key handler that takes the key.
      {"document.getElementById('box').focus();", "Default", false, "hello world"},
      // Nobody wants it: the accelerator fires.
      {"document.activeElement.blur();", "Default", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.focus);
    g_object_set(settings, "gtk-key-theme-name", c.key_theme, nullptr);
    WindowHandle w = open("app://localhost/keys.html");
    eval(w, c.focus);
    press_key(native_of(w)->native_window(), GDK_KEY_w, GDK_CONTROL_MASK);
    // Either sign will do: the window is gone, or the page has counted the key. Existence is asked
    // first so that no script is sent to a closed window.
    ASSERT_TRUE(h.wait_until([&] {
      if (!window_exists(w)) return true;
      auto seen = h.eval(w, "return window.seen;");
      return seen && *seen == 1;
    }));
    // A key the page left unhandled would come back to the window soon after.
    if (!c.closes) h.wait_until([&] { return !window_exists(w); }, 1s);
    EXPECT_EQ(!window_exists(w), c.closes);
    if (c.field && window_exists(w)) {
      EXPECT_EQ(eval(w, "return document.getElementById('field').value;"), c.field);
    }
  }
  // The setting belongs to the whole process, so it is put back for the tests that follow.
  g_object_set(settings, "gtk-key-theme-name", "Default", nullptr);
}

// Creates a window through the application, with its own handlers, and follows a scripted open,
// two clicks and a refused navigation. Requests for new windows go to the program as notices; the
// page gets no window from them.
TEST_F(WebviewTest, OtherWindowsHaveNoBridgeAndTheirHandlersDecideNavigation) {
  // The link is 400 pixels high and the body has no margin, so a click at 40, 40 is sure to hit
  // it. The script asks for a window during the load, without any user input.
  h.set_asset("/chat.html",
              "<!doctype html><body style='margin:0'><a href='https://example.com/new' target='_blank' "
              "style='display:block;height:400px'>new window</a>"
              "<script>window.open('https://example.com/unasked');</script></body>");
  h.set_asset("/blocked.html", "<!doctype html><script>window.blocked = true;</script>");
  std::vector<std::string> navigations, new_windows;
  WindowOptions options;
  options.config.label = "vaxo-chat";
  options.config.title = "chat";
  options.config.url = "app://localhost/chat.html";
  // The return value decides: false for an address with "blocked" in it stops the navigation,
  // while the list records every request, allowed or not.
  options.on_navigation = [&](const NavigationRequest& request) {
    navigations.push_back(request.url);
    return request.url.find("blocked") == std::string::npos;
  };
  std::vector<std::uint64_t> gestures;
  options.on_new_window = [&](const NavigationRequest& request) {
    new_windows.push_back(request.url);
    gestures.push_back(request.user_gesture);
  };
  auto created = h.app().create_window(std::move(options));
  ASSERT_TRUE(created);
  WindowHandle chat = *created;
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("vaxo-chat") > 0; }));
  // Neither the bridge nor the engine's message port may exist here, so the page has nothing to
  // post a call to.
  EXPECT_EQ(eval(chat, "return typeof window.__DESKTOP__ + ' ' + typeof window.webkit;"), "undefined undefined");
  // A page may not open windows by itself (the load's window.open is blocked).
  // Script run through the engine's API counts as the user's, as does a click
  // on a target=_blank link: both ask the handler, and neither gets a window.
  eval(chat, "window.open('https://example.com/scripted', '_blank');");
  user_click(GTK_WIDGET(native_of(chat)->web_view()), 40, 40);
  ASSERT_TRUE(h.wait_until([&] { return new_windows.size() >= 2; }));
  // The full list shows that the request made during the load did not reach the handler.
  EXPECT_EQ(new_windows, (std::vector<std::string>{"https://example.com/scripted", "https://example.com/new"}));
  // Only the user's input makes a gesture: none before the click, then a new one for each.
  EXPECT_EQ(gestures[0], 0u);
  EXPECT_GT(gestures[1], 0u);
  user_click(GTK_WIDGET(native_of(chat)->web_view()), 40, 40);
  ASSERT_TRUE(h.wait_until([&] { return new_windows.size() >= 3; }));
  // A larger number for the second click lets a handler tell a new gesture from one it has already
  // acted on.
  EXPECT_GT(gestures[2], gestures[1]);
  eval(chat, "location.href = 'app://localhost/blocked.html';");
  // Waits until the handler was asked about the address, so the check below looks at a page whose
  // navigation was refused and not at one that has yet to start.
  ASSERT_TRUE(h.wait_until([&] {
    for (auto& n : navigations)
      if (n == "app://localhost/blocked.html") return true;
    return false;
  }));
  EXPECT_EQ(eval(chat, "return [location.pathname, window.blocked === true];"), (Json{"/chat.html", false}));
  EXPECT_EQ(h.app().windows().size(), 1u);  // no window was created for the page
}

// A worker uses the window handle while this thread runs the main loop. The two take turns through
// step: the worker sets 1 after its first calls, this thread sets 2 once the new page is there,
// and the worker sets 3 after closing.
TEST_F(WebviewTest, WindowOperationsFromAnotherThread) {
  h.set_asset("/a.html", WebviewHarness::kBlankPage);
  h.set_asset("/b.html", WebviewHarness::kBlankPage);
  WindowHandle w = open("app://localhost/a.html");
  std::atomic<int> step{0};
  // Plain variables will do for the results: the worker writes them and this thread reads them
  // after the join.
  Status navigated, shown, focused_status;
  bool focused = false, closed = false;
  std::optional<std::string> url_before;
  std::thread worker([&] {
    url_before = w.url();
    navigated = w.navigate("app://localhost/b.html");
    shown = w.show();
    (void)w.unminimize();
    focused_status = w.set_focus();
    focused = window_focused(w);
    step = 1;
    while (step != 2) std::this_thread::yield();
    closed = close_window(w);
    step = 3;
  });
  // Waiting in the harness keeps the window's own loop running, which a bare join here would not.
  ASSERT_TRUE(h.wait_until([&] { return step == 1; }));
  // navigate returns before the new address is in place, so the worker is held until it shows;
  // closing earlier would cut the navigation short.
  ASSERT_TRUE(h.wait_until([&] { return w.url() == "app://localhost/b.html"; }));
  step = 2;
  ASSERT_TRUE(h.wait_until([&] { return step == 3; }));
  worker.join();
  EXPECT_EQ(url_before, "app://localhost/a.html");
  EXPECT_TRUE(navigated) << navigated.error();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(focused_status);
  EXPECT_TRUE(focused);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(window_exists(w));
  EXPECT_FALSE(h.app().window("main"));
  // The handle outlives its window. Using it afterwards has to give an error that names the label.
  Status again = w.show();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "window main no longer exists");
}

}  // namespace
}  // namespace vaxo
