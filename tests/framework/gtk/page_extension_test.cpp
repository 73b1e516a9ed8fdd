// The page extension in a real window: batches reach the main frame's bridge
// through it, pages and frames never see its registration, and it refuses a
// batch for another page, another document or a document that could not
// register. Run twice by CTest: once as is, once with the application built
// without the extension (VAXO_TEST_SCRIPT_DELIVERY), where script evaluation serves.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <optional>

#include "fixtures/webview_app.hpp"
#include "framework/gtk/app_impl.hpp"
#include "framework/gtk/page_extension_host.hpp"
#include "framework/gtk/web_window.hpp"

namespace vaxo {
namespace {

constexpr const char* kChannelFramePage =
    "<!doctype html><html><body><iframe src='/frame.html'></iframe><script>"
    "window.got = []; window.ch = new window.__DESKTOP__.Channel(m => window.got.push(m));"
    "</script></body></html>";
// A page of another window, with no bridge, trying to register on its own.
constexpr const char* kIntruder =
    "<!doctype html><script>window.took = typeof window.__DESKTOP_PORT__ === 'function' &&"
    " window.__DESKTOP_PORT__('0'.repeat(64), 'ab'.repeat(16), t => { window.got = t; });</script>";

bool expect_script_delivery() { return std::getenv("VAXO_TEST_SCRIPT_DELIVERY") != nullptr; }

struct PageExtensionTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  void SetUp() override {
    h.reset();
    h.set_asset("/app.html", kChannelFramePage);
    h.set_asset("/frame.html", "<!doctype html><p>frame</p>");
    h.set_asset("/intruder.html", kIntruder);
    h.set_invoke([](App&, Invocation& call) {
      if (call.command != "echo") return false;
      call.responder.resolve(call.args);
      return true;
    });
  }
  void TearDown() override { h.reset(); }

  Json eval(const WindowHandle& w, const std::string& body) {
    auto result = h.eval(w, body);
    EXPECT_TRUE(result) << (result ? "" : result.error()) << "\n" << body;
    return result ? *result : Json();
  }

  // Opens the window "other" (no bridge) on `url`, once its first load finished.
  std::optional<WindowHandle> open_other(const std::string& url) {
    WindowOptions options;
    options.config.label = "other";
    options.config.url = url;
    auto other = h.app().create_window(std::move(options));
    if (!other || !h.wait_until([&] { return h.finished_loads("other") > 0; })) return std::nullopt;
    return *other;
  }

  // Sends a batch straight to the page of `w`; the extension's answer.
  std::optional<bool> send(const WindowHandle& w, std::int64_t page_id_offset, std::string token,
                           std::vector<std::string> hellos, const std::string& text) {
    WebKitWebView* view = native_of(w)->web_view();
    PageBatch batch{webkit_web_view_get_page_id(view) + page_id_offset, std::move(token), std::move(hellos), text};
    std::optional<bool> answer;
    send_page_batch(view, std::move(batch), [&](bool delivered) { answer = delivered; });
    EXPECT_TRUE(h.wait_until([&] { return answer.has_value(); }));
    return answer;
  }
};

TEST_F(PageExtensionTest, DeliversIntoTheMainFrameAndItsRegistrationStaysHidden) {
  auto w = h.open_main("app://localhost/app.html");
  ASSERT_TRUE(w);
  EXPECT_EQ(eval(*w, "return await window.__DESKTOP__.invoke('echo', { a: [1, 'x\\u2028\"'] });"),
            (Json{{"a", Json{1, "x\u2028\""}}}));
  EXPECT_EQ(native_of(*w)->outbox()->delivery(),
            expect_script_delivery() ? PageDelivery::Script : PageDelivery::Extension);
  EXPECT_TRUE(impl_of(h.app()).page_extension_offered());
  EXPECT_EQ(eval(*w, R"JS(
    const frame = document.querySelector("iframe");
    if (!frame.contentDocument || frame.contentDocument.readyState !== "complete")
      await new Promise(r => frame.addEventListener("load", r));
    return [typeof window.__DESKTOP_PORT__, typeof frame.contentWindow.__DESKTOP_PORT__,
            typeof frame.contentWindow.__DESKTOP__];
  )JS"),
            (Json{"undefined", "undefined", "undefined"}));
}

TEST_F(PageExtensionTest, AnotherWindowsPageNeverSeesTheRegistration) {
  auto w = h.open_main("app://localhost/app.html");
  ASSERT_TRUE(w);
  ASSERT_EQ(eval(*w, "return await window.__DESKTOP__.invoke('echo', 1);"), 1);
  h.set_asset("/probe.html", "<!doctype html><script>window.seen = typeof window.__DESKTOP_PORT__;</script>");
  auto other = open_other("app://localhost/probe.html");
  ASSERT_TRUE(other);
  // Looked at by the document's own first script, and again after a reload.
  EXPECT_EQ(eval(*other, "return window.seen;"), "undefined");
  ASSERT_TRUE(other->navigate("app://localhost/probe.html"));
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("other") > 1; }));
  EXPECT_EQ(eval(*other, "return [window.seen, typeof window.__DESKTOP_PORT__];"), (Json{"undefined", "undefined"}));
  // The main window still registers: its batches arrive through the port.
  EXPECT_EQ(eval(*w, "return await window.__DESKTOP__.invoke('echo', 2);"), 2);
  EXPECT_EQ(native_of(*w)->outbox()->delivery(),
            expect_script_delivery() ? PageDelivery::Script : PageDelivery::Extension);
}

TEST_F(PageExtensionTest, RefusesBatchesForAnotherPageDocumentOrToken) {
  if (expect_script_delivery()) GTEST_SKIP() << "the extension is not installed in this run";
  auto w = h.open_main("app://localhost/app.html");
  ASSERT_TRUE(w);
  ASSERT_EQ(eval(*w, "return await window.__DESKTOP__.invoke('echo', 1);"), 1);
  const std::string token = native_of(*w)->outbox()->current().token;
  const auto batch = [](const std::string& t, const std::string& tag) {
    return fmt::format(R"({{"t":"{}","h":[],"m":[[1,1,"{}"]]}})", t, tag);
  };
  struct Case {
    const char* name;
    std::int64_t page_id_offset;
    std::string token;
    bool delivered;
  };
  const Case cases[] = {
      {"named", 0, token, true},
      {"another page", 1, token, false},
      {"another token", 0, std::string(32, 'f'), false},
      {"no token", 0, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(send(*w, c.page_id_offset, c.token, {}, batch(c.token, c.name)), c.delivered) << c.name;
  EXPECT_EQ(eval(*w, "return window.got;"), Json{"named"});

  // A new document: the old token is refused there, the new one is taken.
  const auto loads = h.finished_loads("main");
  ASSERT_TRUE(w->navigate("app://localhost/app.html"));
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("main") > loads; }));
  ASSERT_EQ(eval(*w, "return await window.__DESKTOP__.invoke('echo', 2);"), 2);
  EXPECT_EQ(send(*w, 0, token, {}, batch(token, "old")), false);
  const std::string fresh = native_of(*w)->outbox()->current().token;
  EXPECT_EQ(send(*w, 0, fresh, {}, batch(fresh, "new")), true);
  EXPECT_EQ(eval(*w, "return window.got;"), Json{"new"});

  // Another window's page has no invoke key: it cannot register, and a batch
  // naming its page and its nonce is refused.
  auto other = open_other("app://localhost/intruder.html");
  ASSERT_TRUE(other);
  EXPECT_EQ(eval(*other, "return window.took;"), false);
  std::string nonce;
  for (int i = 0; i < 16; ++i) nonce += "ab";
  EXPECT_EQ(send(*other, 0, fresh, {nonce}, batch(fresh, "intruder")), false);
  EXPECT_EQ(eval(*other, "return window.got === undefined;"), true);
}

}  // namespace
}  // namespace vaxo
