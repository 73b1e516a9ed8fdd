// Platform-free parts of the framework: no display needed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/test_admission.hpp"
#include "framework/ipc/ipc.hpp"
#include "framework/menu.hpp"
#include "framework/ipc/outbox.hpp"
#include "framework/ipc/page_bridge.hpp"
#include "framework/access/start_url.hpp"
#include "support/logger.hpp"

namespace vaxo {
namespace {

TEST(WindowUrl, DevelopmentAndReleaseChoice) {
  struct Case {
    const char* configured;
    bool development;
    std::optional<std::string_view> env;
    const char* expected;
  };
  const Case cases[] = {
      {"index.html", false, std::nullopt, "app://localhost/index.html"},
      {"index.html", false, "http://localhost:5173/", "app://localhost/index.html"},  // release ignores the variable
      {"/index.html", false, std::nullopt, "app://localhost/index.html"},
      {"index.html", true, std::nullopt, "http://localhost:3000/"},
      {"index.html", true, "", "http://localhost:3000/"},  // empty variable: the build's URL
      {"index.html", true, "http://localhost:5173/", "http://localhost:5173/"},
      {"https://app.example/chat", true, "http://localhost:5173/", "https://app.example/chat"},  // absolute URLs stay
      {"https://app.example/chat", false, std::nullopt, "https://app.example/chat"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_window_url(c.configured, c.development, c.env, "http://localhost:3000/"), c.expected)
        << c.configured << " dev=" << c.development;
  }
}

TEST(Menu, DefaultMenuHasHelpSubmenuThatTakesAnAppendedItem) {
  Menu menu = default_app_menu("Orvane Dazorari");
  MenuItem* help = menu.find(kHelpSubmenuId);
  ASSERT_NE(help, nullptr);
  ASSERT_TRUE(help->is_submenu());
  const std::size_t before = help->items.size();
  help->items.push_back(MenuItem::item("check-for-updates", "Check for Updates\u2026"));
  const MenuItem& last = menu.find(kHelpSubmenuId)->items.back();
  EXPECT_EQ(menu.find(kHelpSubmenuId)->items.size(), before + 1);
  EXPECT_EQ(last.id, "check-for-updates");
  EXPECT_EQ(last.action, MenuAction::None);  // goes to the menu-event handler
  EXPECT_TRUE(last.enabled);
  EXPECT_FALSE(last.accelerator);
  EXPECT_EQ(menu.find("no-such-menu"), nullptr);
}

TEST(IpcKeys, ChannelReferencesAndPluginKeys) {
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:0"), 0u);
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:42"), 42u);
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:4294967295"), 4294967295u);
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:+1"), 1u);
  EXPECT_EQ(parse_channel_ref("__CHANNEL__:01"), 1u);
  for (const char* bad : {"__CHANNEL__:", "__CHANNEL__:4294967296", "__CHANNEL__:-1", "__CHANNEL__:+",
                          "__CHANNEL__:1x", "__channel__:1", "1"})
    EXPECT_FALSE(parse_channel_ref(bad)) << bad;

  auto os = split_plugin_command("plugin:os|version");
  ASSERT_TRUE(os);
  EXPECT_EQ(os->plugin, "os");
  EXPECT_EQ(os->command, "version");
  auto third = split_plugin_command("plugin:shell|open|extra");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->command, "open");
  EXPECT_FALSE(split_plugin_command("get_environment_id"));
}

TEST(Admission, DefaultCheckByLabelAndCommittedUrl) {
  const std::string service = std::string("https://") + VAXO_SERVICE_HOST;
  struct Case {
    std::string label;
    std::string url;
    bool admitted;
  };
  const Case cases[] = {
      {"main", "app://localhost/index.html", true},
      {"main", "http://localhost/", true},
      {"main", "http://localhost:3000/a?b#c", true},
      {"main", service + "/dashboard", true},
      {"main", service + ":8443/x", true},
      {"main", "http://127.0.0.1:3000/", false},
      {"main", "https://localhost/", false},
      {"main", "http://" + std::string(VAXO_SERVICE_HOST) + "/", false},
      {"main", "https://evil.example/", false},
      {"main", "https://" + std::string(VAXO_SERVICE_HOST) + ".evil.example/", false},
      {"main", "app://elsewhere/index.html", false},
      {"main", "not a url", false},
      {"Main", "app://localhost/index.html", false},
      {"vaxo-chat", service + "/chat", false},
  };
  for (const auto& c : cases) {
    Status s = test_admission_check(c.label, "get_environment_id", c.url);
    EXPECT_EQ(s.ok(), c.admitted) << c.label << " " << c.url;
    if (!s.ok()) {
      EXPECT_EQ(s.error(), "Command get_environment_id not allowed by ACL");
    }
  }
}

TEST(Responder, FirstAnswerWinsAndAnUnansweredCallIsRejected) {
  std::vector<std::pair<bool, std::string>> answers;
  {
    Responder r("cmd", [&](bool ok, std::string text) { answers.emplace_back(ok, std::move(text)); });
    Responder copy = r;
    copy.resolve(Json{{"a", "\xff"}});  // invalid UTF-8 is replaced, not thrown
    r.reject("late");
    EXPECT_TRUE(r.settled());
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].first);
  EXPECT_EQ(answers[0].second, "{\"a\":\"\xEF\xBF\xBD\"}");

  answers.clear();
  { Responder dropped("forgotten_command", [&](bool ok, std::string text) { answers.emplace_back(ok, text); }); }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].first);
  EXPECT_EQ(answers[0].second, "\"Command forgotten_command ended without an answer\"");
}

TEST(Responder, ACommandOnItsOwnThreadThatThrowsIsRejectedAndLogged) {
  struct Case {
    std::function<void(const Responder&)> work;
    bool ok;
    std::string answer;
  } cases[] = {
      {[](const Responder& r) { r.resolve(Json(5)); }, true, "5"},
      {[](const Responder&) { throw std::runtime_error("disk on fire"); }, false,
       "\"Desktop command failed: disk on fire\""},
      {[](const Responder&) { throw 42; }, false, "\"Desktop command failed: unknown exception\""},
  };
  std::mutex mutex;
  std::vector<std::string> lines;
  log::install_for_test(log::Filter::parse("error"), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  for (auto& c : cases) {
    std::promise<std::pair<bool, std::string>> answered;
    auto answer = answered.get_future();
    Responder responder("thread_cmd", [&](bool ok, std::string text) { answered.set_value({ok, std::move(text)}); });
    run_command_on_own_thread("thread_cmd", responder, [responder, work = c.work] { work(responder); });
    responder = Responder();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto [ok, text] = answer.get();
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(text, c.answer);
  }
  log::uninstall_for_test();
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Command thread_cmd failed: disk on fire"), std::string::npos) << lines[0];
}

TEST(PageMessages, KeyIsCheckedBeforeAnythingElse) {
  const std::string key = new_invoke_key();
  ASSERT_EQ(key.size(), 64u);
  EXPECT_NE(key, new_invoke_key());
  std::string other = key;
  other[63] = other[63] == 'a' ? 'b' : 'a';
  const std::string call = "{\"t\":\"tok\",\"id\":7}\n\"x\"\n{\"a\":1}";
  for (const std::string& raw : {other + "\n" + call, key.substr(0, 63) + "\n" + call, "\n" + call, call,
                                 key + call, std::string()})
    EXPECT_TRUE(std::holds_alternative<WrongKey>(parse_page_message(raw, key))) << raw;

  auto parsed = parse_page_message(key + "\n" + call, key);
  ASSERT_TRUE(std::holds_alternative<Call>(parsed));
  const Call& c = std::get<Call>(parsed);
  EXPECT_EQ(c.token, "tok");
  EXPECT_EQ(c.id, 7u);
  EXPECT_EQ(c.command, "x");
  EXPECT_EQ(c.args, (Json{{"a", 1}}));
  EXPECT_FALSE(c.fault);

  EXPECT_TRUE(std::holds_alternative<Hello>(parse_page_message(key + "\n{\"hello\":\"0a1b\"}", key)));
  // Without a readable envelope there is no call to answer.
  for (const char* bad : {"{\"hello\":\"ZZ\"}", "{\"hello\":5}", "[1]", "{\"t\":\"x\"}", "{\"t\":\"x\",\"id\":-1}",
                          "{\"t\":\"x\",\"id\":1.5}", "{bad", "{\"t\":\"x\\ud800\",\"id\":1}\n\"x\"\n{}"})
    EXPECT_TRUE(std::holds_alternative<Malformed>(parse_page_message(key + "\n" + bad, key))) << bad;
  std::string deep(200, '[');
  EXPECT_TRUE(std::holds_alternative<Malformed>(parse_page_message(key + "\n" + deep, key)));
  // Nothing may follow the envelope after a NUL byte.
  EXPECT_TRUE(std::holds_alternative<Malformed>(
      parse_page_message(key + "\n" + std::string("{\"hello\":\"0a1b\"}\0{\"x\":1}", 24), key)));
}

TEST(PageMessages, ACallWithAReadableEnvelopeCarriesWhatCouldNotBeDecoded) {
  const std::string key = new_invoke_key();
  const std::string envelope = key + "\n{\"t\":\"tok\",\"id\":3}";
  struct Case {
    std::string rest;
    std::optional<std::string> command;
    std::string fault_part;
  } cases[] = {
      {"\n\"echo\"\n{\"x\":\"a\\ud800b\"}", "echo", "the arguments of echo could not be decoded"},
      {"\n\"echo\"\n{\"x\":\"\\udfff\"}", "echo", "surrogate"},
      {"\n\"echo\"\n" + std::string(200, '[') + std::string(200, ']'), "echo", "recursion limit exceeded"},
      {"\n\"ec\\ud800ho\"\n{}", std::nullopt, "the command name could not be decoded"},
      {"\n7\n{}", std::nullopt, "the command name is not a string"},
      {"\n\"echo\"", "echo", "the arguments of echo are missing"},
      {"", std::nullopt, "the command name is missing"},
      // The library's lexer stops at a NUL; the reader does not.
      {"\n\"echo\"\n" + std::string("{}\0{\"x\":1}", 10), "echo", "NUL"},
      {"\n" + std::string("\"echo\"\0x", 8) + "\n{}", std::nullopt, "the command name could not be decoded"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_page_message(envelope + c.rest, key);
    ASSERT_TRUE(std::holds_alternative<Call>(parsed)) << c.rest;
    const Call& call = std::get<Call>(parsed);
    EXPECT_EQ(call.id, 3u);
    EXPECT_EQ(call.command, c.command) << c.rest;
    ASSERT_TRUE(call.fault) << c.rest;
    EXPECT_NE(call.fault->find(c.fault_part), std::string::npos) << *call.fault;
  }
}

TEST(ScriptText, EscapesForAStringLiteral) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"a\"b\\c", "a\\\"b\\\\c"},
      {"line\nfeed\rtab\t", "line\\nfeed\\rtab\\u0009"},
      {std::string("nul\0x", 5), "nul\\u0000x"},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\\u2028|\\u2029"},
      {"\xC3\xA9\xE2\x82\xAC</script>", "\xC3\xA9\xE2\x82\xAC</script>"},
      {"\xE2\x80", "\xE2\x80"},  // a cut sequence at the end stays as it is
  };
  for (const auto& c : cases) {
    std::string out;
    append_js_string_escaped(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

// An outbox whose "page" is this test: scripts are taken and finished by hand.
struct OutboxFixture : ::testing::Test {
  ChannelLimits limits() {
    ChannelLimits l;
    l.max_pending_bytes = 1000;
    l.max_script_bytes = 400;
    l.max_scripts_in_flight = 1;
    l.send_deadline = std::chrono::milliseconds(300);
    return l;
  }
  std::atomic<int> flush_requests{0};
  std::shared_ptr<Outbox> outbox =
      std::make_shared<Outbox>(limits(), [this] { flush_requests++; }, "tok0");

  // Sends on a worker thread (the main thread never waits for room).
  bool send_on_worker(const ChannelRef& channel, std::string text) {
    bool ok = false;
    std::thread([&] { ok = channel->send(std::move(text)); }).join();
    return ok;
  }
};

TEST_F(OutboxFixture, SenderThatOutrunsThePageWaitsThenFailsAtTheDeadline) {
  const auto g = outbox->current().number;
  ChannelRef channel = outbox->channel(g, 3);
  const std::string message = "\"" + std::string(300, 'x') + "\"";
  int sent = 0;
  while (sent < 10 && send_on_worker(channel, message)) ++sent;
  // Three messages of ~310 bytes fit the 1000-byte budget; the fourth waited
  // for the deadline and failed.
  EXPECT_EQ(sent, 3);
  EXPECT_LE(outbox->peak_channel_pending_bytes(), 1000u);
  // The channel stays failed, even once there is room again: no gaps in a stream.
  while (auto script = outbox->take_script()) outbox->script_done(script->seq);
  EXPECT_FALSE(send_on_worker(channel, "1"));
}

TEST_F(OutboxFixture, BlockedSenderFailsAtOnceWhenTheDocumentIsReplaced) {
  // A send deadline far beyond any pause of a busy machine: a sender left to
  // wait for it, instead of failing with the replaced document, shows plainly.
  ChannelLimits long_wait = limits();
  long_wait.send_deadline = std::chrono::seconds(30);
  outbox = std::make_shared<Outbox>(long_wait, [this] { flush_requests++; }, "tok0");
  const auto g = outbox->current().number;
  ChannelRef channel = outbox->channel(g, 1);
  ASSERT_TRUE(send_on_worker(channel, "\"" + std::string(990, 'y') + "\""));
  std::atomic<bool> result{true};
  std::atomic<pid_t> sender_thread{0};
  std::thread sender([&] {
    sender_thread = ::gettid();
    result = channel->send("\"second\"");
  });
  // The document goes once the sender sleeps in its send, waiting for room.
  EXPECT_TRUE(test::eventually([&] {
    const pid_t t = sender_thread;
    return t != 0 && test::process_state(t) == 'S';
  }, std::chrono::seconds(10))) << "the sender never waited for room";
  const auto replaced = std::chrono::steady_clock::now();
  outbox->advance("tok1");
  sender.join();
  EXPECT_FALSE(result);
  EXPECT_LT(std::chrono::steady_clock::now() - replaced, long_wait.send_deadline / 2);
  // Answers and messages of the old document are dropped; nothing is due.
  outbox->post_reply(g, 1, true, "null");
  EXPECT_FALSE(outbox->take_script());
  EXPECT_FALSE(send_on_worker(outbox->channel(g, 2), "1"));
}

TEST_F(OutboxFixture, ScriptsKeepOrderAndStayWithinTheBatchSize) {
  const auto g = outbox->current().number;
  ChannelRef channel = outbox->channel(g, 9);
  std::thread sender([&] {
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(channel->send("[" + std::to_string(i) + ",\"" + std::string(40, 'z') + "\"]"));
  });
  std::string all;
  int scripts = 0;
  while (all.find("[39,") == std::string::npos) {
    if (auto script = outbox->take_script()) {
      EXPECT_LT(script->text.size(), 400u + 200u);
      EXPECT_EQ(script->text.find("window.__DESKTOP_IPC__&&window.__DESKTOP_IPC__(JSON.parse(\""), 0u);
      all += script->text;
      ++scripts;
      EXPECT_FALSE(outbox->take_script());  // one in flight at a time
      outbox->script_done(script->seq);
    } else {
      std::this_thread::yield();
    }
  }
  sender.join();
  EXPECT_GT(scripts, 3);  // 40 x ~60 bytes do not fit one 400-byte script
  std::size_t last = 0;
  for (int i = 0; i < 40; ++i) {
    auto at = all.find("[" + std::to_string(i) + ",\\\"zz");
    ASSERT_NE(at, std::string::npos) << i;
    EXPECT_GT(at, last);
    last = at;
  }
}

TEST_F(OutboxFixture, MalformedMessageFailsTheChannelAloneAndEventsNeedAListener) {
  const auto g = outbox->current().number;
  EXPECT_FALSE(send_on_worker(outbox->channel(g, 1), "{not json"));
  EXPECT_FALSE(send_on_worker(outbox->channel(g, 1), "\"\xff\""));  // invalid UTF-8 never reaches a script
  // Letting go of a channel tells the page it may forget its end.
  auto closing = outbox->take_script();
  ASSERT_TRUE(closing);
  EXPECT_NE(closing->text.find("[3,1]"), std::string::npos);
  EXPECT_EQ(closing->text.find("[1,"), std::string::npos);
  outbox->script_done(closing->seq);
  outbox->post_event("ping", "1");
  EXPECT_FALSE(outbox->take_script());
  ASSERT_TRUE(outbox->listen(g, "ping"));
  outbox->post_event("ping", "{\"n\":1}");
  auto script = outbox->take_script();
  ASSERT_TRUE(script);
  EXPECT_NE(script->text.find("[2,\\\"ping\\\",{\\\"n\\\":1}]"), std::string::npos);
}

// The first hello of a document chooses its delivery: extension batches are
// the batch's raw JSON with the token and the hellos they answer beside them,
// in the same order and within the same budgets as scripts.
TEST(OutboxDelivery, FirstHelloChoosesTheFormAndExtensionBatchesAreRawJson) {
  struct Case {
    bool window_has_extension;
    bool first_hello_ready;
    bool second_hello_ready;
    PageDelivery expected;
  };
  const Case cases[] = {
      {true, true, false, PageDelivery::Extension},
      {true, false, true, PageDelivery::Script},
      {false, true, true, PageDelivery::Script},
  };
  for (const Case& c : cases) {
    ChannelLimits limits;
    limits.max_script_bytes = 400;
    limits.max_scripts_in_flight = 1;
    auto outbox = std::make_shared<Outbox>(limits, [] {}, "tok0", c.window_has_extension);
    outbox->post_hello("ab", c.first_hello_ready);
    outbox->post_hello("cd", c.second_hello_ready);
    EXPECT_EQ(outbox->delivery(), c.expected);
    const auto g = outbox->current().number;
    outbox->post_reply(g, 1, true, "{\"s\":\"a\\\"b\\n\"}");
    ChannelRef channel = outbox->channel(g, 5);
    std::thread([&] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(channel->send("[" + std::to_string(i) + ",\"" + std::string(40, 'z') + "\"]"));
    }).join();
    std::vector<Json> items;
    int batches = 0;
    while (auto batch = outbox->take_script()) {
      EXPECT_EQ(batch->delivery, c.expected);
      outbox->script_done(batch->seq);
      ++batches;
      if (c.expected == PageDelivery::Script) {
        EXPECT_EQ(batch->text.rfind("window.__DESKTOP_IPC__", 0), 0u);
        continue;
      }
      auto parsed = parse_json(batch->text);
      ASSERT_TRUE(parsed) << batch->text;
      EXPECT_EQ((*parsed)["t"], "tok0");
      EXPECT_EQ(batch->token, "tok0");
      EXPECT_EQ((*parsed)["h"], Json(batch->hellos));
      const std::vector<std::string> answered =
          batches == 1 ? std::vector<std::string>{"ab", "cd"} : std::vector<std::string>{};
      EXPECT_EQ(batch->hellos, answered);
      for (const Json& m : (*parsed)["m"]) items.push_back(m);
    }
    EXPECT_GT(batches, 2);
    if (c.expected == PageDelivery::Extension) {
      ASSERT_EQ(items.size(), 21u);
      EXPECT_EQ(items[0], Json::parse(R"([0,1,1,{"s":"a\"b\n"}])"));
      for (int i = 0; i < 20; ++i) EXPECT_EQ(items[i + 1][2][0], i);
    }
    // A new document chooses again.
    outbox->advance("tok1");
    outbox->post_hello("ef", false);
    EXPECT_EQ(outbox->delivery(), PageDelivery::Script);
  }
}

// An outbox that delivers through the extension (batches are plain JSON),
// drained by hand: each batch's messages, one batch in flight at a time.
struct PiecesFixture : ::testing::Test {
  std::shared_ptr<Outbox> outbox = [] {
    ChannelLimits limits;
    limits.max_script_bytes = 400;
    limits.max_scripts_in_flight = 1;
    limits.max_reply_piece_bytes = 100;
    auto o = std::make_shared<Outbox>(limits, [] {}, "tok0", true);
    o->post_hello("ab", true);
    return o;
  }();
  std::uint64_t g = outbox->current().number;

  std::optional<std::vector<Json>> next_batch() {
    auto batch = outbox->take_script();
    if (!batch) return std::nullopt;
    outbox->script_done(batch->seq);
    // Messages within the budget, besides one piece and its framing.
    EXPECT_LE(batch->text.size(), 400u + 2 * 100u + 100u);
    auto parsed = parse_json(batch->text);
    EXPECT_TRUE(parsed) << batch->text;
    if (!parsed) return std::vector<Json>{};
    return (*parsed)["m"].get<std::vector<Json>>();
  }
  // Joins the pieces of each call; answers (whole or joined) in arrival order.
  struct Seen {
    std::vector<Json> answers;
    std::vector<Json> messages;  // channel messages
    std::map<std::uint64_t, std::size_t> last_message_at;  // by channel
    std::map<std::uint64_t, std::size_t> answer_at;
    std::size_t items = 0;
    std::map<std::uint64_t, std::string> held;
    void add(const Json& m) {
      const std::size_t at = items++;
      const int kind = m[0].get<int>();
      if (kind == 4 || kind == 5) {
        held[m[1].get<std::uint64_t>()] += m[2].get<std::string>();
        if (kind == 4) return;
        auto joined = parse_json(held[m[1].get<std::uint64_t>()]);
        ASSERT_TRUE(joined);
        return add_answer(*joined, at);
      }
      if (kind == 0) return add_answer(m, at);
      if (kind == 1) {
        messages.push_back(m[2]);
        last_message_at[m[1].get<std::uint64_t>()] = at;
      }
    }
    void add_answer(const Json& m, std::size_t at) {
      answers.push_back(m);
      answer_at[m[1].get<std::uint64_t>()] = at;
    }
  };
  Seen drain() {
    Seen seen;
    while (auto batch = next_batch())
      for (const Json& m : *batch) seen.add(m);
    return seen;
  }
};

std::string long_json(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "\"\xC3\xA9\xE2\x9C\x93\xF0\x9F\x98\x80\\n" + std::to_string(i);
  return dump_json(Json{{"text", text}});
}

// A long answer travels as pieces of its text, one per batch, cut only
// between characters; what is posted after it goes in the next batch, not
// after its last piece, and long answers due together take turns.
TEST_F(PiecesFixture, LaterMessagesGoBetweenTheLongAnswersPieces) {
  outbox->post_reply(g, 7, true, long_json(60));
  outbox->post_reply(g, 9, false, long_json(40));
  std::vector<Json> first = *next_batch();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0][0], 4);
  // Posted now, behind both long answers' remaining pieces.
  outbox->post_reply(g, 8, true, "true");
  ChannelRef channel = outbox->channel(g, 5);
  std::thread([&] {
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel->send(std::to_string(i)));
  }).join();
  std::vector<Json> second = *next_batch();
  ASSERT_EQ(second.size(), 5u);
  EXPECT_EQ(second[0], (Json{0, 8, 1, true}));
  EXPECT_EQ(second[1], (Json{1, 5, 0}));
  EXPECT_EQ(second[3], (Json{1, 5, 2}));
  EXPECT_EQ(second[4][0], 4);
  EXPECT_EQ(second[4][1], 9);  // the shorter long answer goes on

  Seen seen;
  for (const Json& m : first) seen.add(m);
  for (const Json& m : second) seen.add(m);
  while (auto batch = next_batch())
    for (const Json& m : *batch) seen.add(m);
  ASSERT_EQ(seen.answers.size(), 3u);
  std::map<std::uint64_t, Json> by_call;
  for (const Json& a : seen.answers) by_call[a[1].get<std::uint64_t>()] = a;
  EXPECT_EQ(by_call[7], (Json{0, 7, 1, Json::parse(long_json(60))}));
  EXPECT_EQ(by_call[9], (Json{0, 9, 0, Json::parse(long_json(40))}));
  EXPECT_EQ(seen.answers[0][1], 8);
  EXPECT_EQ(seen.answers[1][1], 9);  // the shorter one finishes first
  EXPECT_EQ(outbox->queued_bytes(), 0u);

  // A long answer under way when the document is replaced goes with it: the
  // next document numbers its calls from 1 again.
  outbox->post_reply(g, 1, true, long_json(60));
  ASSERT_TRUE(next_batch());
  outbox->advance("tok1");
  EXPECT_EQ(outbox->queued_bytes(), 0u);
  EXPECT_FALSE(outbox->take_script());
}

// What a command sent before its answer arrives before the answer, however
// long: the last piece waits for the messages posted before it on the
// command's own channels, and each channel keeps its order.
TEST_F(PiecesFixture, ALongAnswerEndsAfterTheMessagesPostedBeforeIt) {
  ChannelRef a = outbox->channel(g, 1, 4);  // handed to call 4
  ChannelRef b = outbox->channel(g, 2, 4);
  std::thread([&] {
    // Sixty messages of ~60 bytes: more than a few batches' budget.
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(a->send("[" + std::to_string(i) + ",\"" + std::string(40, 'a') + "\"]"));
      ASSERT_TRUE(b->send("[" + std::to_string(i) + ",\"" + std::string(40, 'b') + "\"]"));
    }
  }).join();
  outbox->post_reply(g, 3, true, "[\"short\"]");
  outbox->post_reply(g, 4, true, dump_json(Json(std::string(150, 'x'))));  // two pieces
  const Seen seen = drain();
  ASSERT_EQ(seen.messages.size(), 60u);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(seen.messages[2 * i][0], i);
    EXPECT_EQ(seen.messages[2 * i][1], std::string(40, 'a'));
    EXPECT_EQ(seen.messages[2 * i + 1][1], std::string(40, 'b'));
  }
  ASSERT_EQ(seen.answers.size(), 2u);
  EXPECT_EQ(seen.answers[0], (Json{0, 3, 1, {"short"}}));
  EXPECT_EQ(seen.answers[1], (Json{0, 4, 1, std::string(150, 'x')}));
  EXPECT_GT(seen.answer_at.at(4), seen.last_message_at.at(1));
  EXPECT_GT(seen.answer_at.at(4), seen.last_message_at.at(2));
}

}  // namespace
}  // namespace vaxo
