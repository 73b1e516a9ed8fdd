// The chat window on a real application under Xvfb: the command from the main
// page, one window that comes back to the front, its sizes and title, no bridge
// inside it, and where its links go: the main window (over real TLS), the chat
// itself, the desktop's handlers (a recording stand-in, and once the real GIO
// path with a stand-in handler), or nowhere.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/child_process.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/http_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
#include "config/access_table.hpp"
#include "framework/gtk/app_impl.hpp"
#include "framework/plugins/opener.hpp"
#include "config/main_window.hpp"
#include "framework/gtk/web_window.hpp"
#include "shell/agent/chat_window.hpp"
#include "shell/agent/dispatch.hpp"
#include "support/logger.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;

using test::ScopedEnv;

// What the opener was asked to open, instead of starting anything.
class OpenedLinks {
 public:
  bool contains(const std::string& url) {
    std::lock_guard lock(mutex_);
    return std::find(urls_.begin(), urls_.end(), url) != urls_.end();
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> urls_;
  OpenerOverride override_{[this](const std::string& url) -> Status {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
    return {};
  }};
};

// The chat page: a link over the top 300 pixels whose address and target the
// test sets, and below it an area that opens a window from script on a click.
constexpr const char* kChatPage = R"HTML(<!doctype html><html><head><title>Chat page</title></head>
<body style="margin:0">
<a id="link" href="about:blank" style="display:block;height:300px">link</a>
<div id="popup" style="height:300px" onclick="window.open(window.popupTarget)">popup</div>
</body></html>)HTML";

class ChatWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
#ifndef VAXO_DEVELOPMENT
    GTEST_SKIP() << "the chat page comes from VAXO_DEV_CHAT_URL, which only development builds read";
#endif
    h.reset();
    h.set_invoke(invoke_handler);
    h.set_admission([](std::string_view label, std::string_view key, std::string_view url) -> Status {
      Admission admission = admit_ipc_call(label, key, url);
      if (admission.refusal) return err(*admission.refusal);
      return {};
    });
    server.set_page("/", "<!doctype html><title>main</title>main");
    server.set_page("/chat", kChatPage);
    server.set_page("/elsewhere", "<!doctype html>elsewhere");
    chat_url.set(server.url("/chat"));
    hosts.set(std::nullopt);
  }
  void TearDown() override { h.reset(); }

  WindowHandle open_main() {
    auto main = h.open_main(server.url("/", "localhost"));
    EXPECT_TRUE(main) << main.error();
    return *main;
  }
  // The command as the main page calls it.
  Result<Json> invoke_open_chat(const WindowHandle& main) {
    return h.eval(main, "return await window.__DESKTOP__.invoke('open_vaxo_chat');");
  }
  WindowHandle open_chat(const WindowHandle& main) {
    const std::size_t loads = h.finished_loads("vaxo-chat");
    auto answer = invoke_open_chat(main);
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer ? *answer : Json("not answered"), Json(nullptr));
    auto chat = h.app().window("vaxo-chat");
    EXPECT_TRUE(chat);
    EXPECT_TRUE(h.wait_until([&] { return h.finished_loads("vaxo-chat") > loads; }));
    return *chat;
  }
  GtkWidget* view_of(const WindowHandle& w) { return GTK_WIDGET(native_of(w)->web_view()); }
  bool view_size_is(const WindowHandle& w, int width, int height) {
    GtkAllocation a;
    gtk_widget_get_allocation(view_of(w), &a);
    return a.width == width && a.height == height;
  }
  bool focused(const WindowHandle& w) { return window_focused(w); }
  // The page's answer, or the error text as a string.
  Json eval(const WindowHandle& w, const std::string& body) {
    auto r = h.eval(w, body);
    return r ? *r : Json("error: " + r.error());
  }
  bool load_started(const std::string& label, const std::string& url) {
    for (const auto& e : h.page_loads())
      if (e.label == label && e.kind == PageLoadEvent::Kind::Started && e.url == url) return true;
    return false;
  }

  WebviewHarness& h = WebviewHarness::get();
  test::HttpServer server{test::not_found_answer()};
  ScopedEnv chat_url{"VAXO_DEV_CHAT_URL", std::nullopt};
  ScopedEnv hosts{"VAXO_ALLOWED_HOSTS", std::nullopt};
};

TEST_F(ChatWindow, OneWindowThatComesBackToTheFrontAndNeverGainsTheBridge) {
  WindowHandle main = open_main();
  WindowHandle chat = open_chat(main);
  std::weak_ptr<WebWindow> first = native_of(chat);

  EXPECT_EQ(chat.url(), server.url("/chat"));
  EXPECT_STREQ(gtk_window_get_title(native_of(chat)->native_window()), "Orvane");
  // The sizes are the web view's, whatever the menu bar takes.
  EXPECT_TRUE(h.wait_until([&] { return view_size_is(chat, 1280, 800); }));
  gtk_window_resize(native_of(chat)->native_window(), 100, 100);
  EXPECT_TRUE(h.wait_until([&] { return view_size_is(chat, 400, 600); }));
  // Same user agent as the main window.
  EXPECT_EQ(eval(chat, "return navigator.userAgent;"), std::string(kMainWindowUserAgent));
  EXPECT_EQ(eval(chat, "return [typeof window.__DESKTOP__, typeof (window.webkit && window.webkit.messageHandlers"
                       " && window.webkit.messageHandlers.vaxoDesktopIpc)];"),
            (Json{"undefined", "undefined"}));

  // Back in front of a focused main window, minimised or not.
  ASSERT_TRUE(main.set_focus());
  ASSERT_TRUE(h.wait_until([&] { return focused(main); }));
  gtk_window_iconify(native_of(chat)->native_window());
  auto again = invoke_open_chat(main);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, Json(nullptr));
  EXPECT_TRUE(h.wait_until([&] { return focused(chat); }));
  EXPECT_EQ(h.app().windows().size(), 2u);
  EXPECT_EQ(native_of(*h.app().window("vaxo-chat")), first.lock());
  EXPECT_EQ(h.finished_loads("vaxo-chat"), 1u);  // the page was not loaded again

  // Closed, it lets go of everything; the next call builds a new one.
  ASSERT_TRUE(close_window(chat));
  EXPECT_TRUE(h.wait_until([&] { return first.expired(); }));
  WindowHandle second = open_chat(main);
  EXPECT_NE(native_of(second), nullptr);
  EXPECT_EQ(h.app().windows().size(), 2u);
}

TEST_F(ChatWindow, AChatPageThatDoesNotParseIsTheCommandsError) {
  chat_url.set("chat.example/chat");
  Status opened = open_vaxo_chat(h.app());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), Url::parse("chat.example/chat").error());
  EXPECT_FALSE(h.app().window("vaxo-chat"));
}

// Allows a test server's self-signed certificate for `host` in the program's web context.
void trust(const test::TlsServer& tls, const char* host) {
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(tls.certificate().c_str(), &error);
  ASSERT_TRUE(cert) << (error ? error->message : "");
  webkit_web_context_allow_tls_certificate_for_host(impl_of(WebviewHarness::get().app()).web_context(), cert, host);
  g_object_unref(cert);
}

// Waits for the request line of `path` on a TLS server and answers it with a small page.
bool serve_once(WebviewHarness& h, test::TlsServer& tls, const std::string& path) {
  if (!h.wait_until([&] { return tls.wait_for_output("GET " + path + " ", test::deadline_in(10ms)); })) return false;
  tls.send("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 9\r\nConnection: close\r\n\r\nhttps ok\n");
  return true;
}

TEST_F(ChatWindow, NavigationsGoToTheMainWindowTheChatTheDesktopOrNowhere) {
  test::TlsServer service;  // an https host of the allow-list: localhost
  test::TlsServer outside;  // an https host that is not: 127.0.0.1
  ASSERT_TRUE(service.started() && outside.started());
  trust(service, "localhost");
  trust(outside, "127.0.0.1");
  OpenedLinks opened;
  WindowHandle main = open_main();
  WindowHandle chat = open_chat(main);
  // The window keeps the list it was built with.
  hosts.set("");
  auto go = [&](const std::string& url) {
    EXPECT_EQ(eval(chat, "location.href = " + dump_json(Json(url)) + ";"), Json(nullptr)) << url;
  };

  const std::string service_page = "https://localhost:" + std::to_string(service.port()) + "/service-page";
  go(service_page);
  ASSERT_TRUE(serve_once(h, service, "/service-page"));
  EXPECT_TRUE(h.wait_until([&] { return main.url() == service_page; }));
  EXPECT_TRUE(h.wait_until([&] { return focused(main); }));
  EXPECT_EQ(chat.url(), server.url("/chat"));
  EXPECT_FALSE(load_started("vaxo-chat", service_page));

  // Messaging and phone links the user clicks go to the desktop; the chat stays.
  auto click_link = [&](const std::string& url) {
    (void)h.eval(chat, "document.getElementById('link').href = " + dump_json(Json(url)) + ";");
    user_click(view_of(chat), 40, 40);
  };
  for (const std::string link : {"mailto:help@vaxo.security", "tel:+15550100", "tg://resolve?domain=vaxo",
                                 "TG://resolve?domain=upper"}) {
    click_link(link);
    const std::string expected = link[0] == 'T' ? "tg://resolve?domain=upper" : link;
    EXPECT_TRUE(h.wait_until([&] { return opened.contains(link) || opened.contains(expected); })) << link;
  }
  EXPECT_EQ(chat.url(), server.url("/chat"));

  // Refused in any frame: nothing loads, nothing opens. A frame the chat
  // shows itself, asked for after each one, shows its turn has passed.
  int barrier = 0;
  for (const std::string link : {"file:///etc/hostname", "ws://localhost:1/socket", "vevozir://desktop-callback"}) {
    const std::string after_path = "/after-" + std::to_string(++barrier);
    (void)h.eval(chat, "for (const src of " + dump_json(Json{link, server.url(after_path)}) +
                           ") { const f = document.createElement('iframe'); f.src = src; "
                           "document.body.appendChild(f); }");
    EXPECT_TRUE(h.wait_until([&] { return !server.requests_for(after_path).empty(); })) << link;
    EXPECT_FALSE(opened.contains(link));
    EXPECT_FALSE(load_started("vaxo-chat", link));
    EXPECT_FALSE(load_started("main", link));
  }
  go("ws://localhost:1/socket");
  click_link("tel:" + std::to_string(++barrier));
  EXPECT_TRUE(h.wait_until([&] { return opened.contains("tel:" + std::to_string(barrier)); }));
  EXPECT_EQ(chat.url(), server.url("/chat"));

  // http anywhere, and https outside the list, load in the chat itself.
  go(server.url("/elsewhere"));
  EXPECT_TRUE(h.wait_until([&] { return chat.url() == server.url("/elsewhere"); }));
  const std::string outside_page = "https://127.0.0.1:" + std::to_string(outside.port()) + "/outside-page";
  go(outside_page);
  ASSERT_TRUE(serve_once(h, outside, "/outside-page"));
  EXPECT_TRUE(h.wait_until([&] { return chat.url() == outside_page; }));
  EXPECT_FALSE(load_started("main", outside_page));
  EXPECT_FALSE(load_started("main", server.url("/elsewhere")));
  EXPECT_EQ(h.app().windows().size(), 2u);
}

TEST_F(ChatWindow, NewWindowRequestsNeverOpenAWindow) {
  OpenedLinks opened;
  WindowHandle main = open_main();
  WindowHandle chat = open_chat(main);
  auto click_link = [&](const std::string& url) {
    (void)h.eval(chat, "const a = document.getElementById('link'); a.href = " + dump_json(Json(url)) +
                           "; a.target = '_blank';");
    user_click(view_of(chat), 40, 40);
  };
  auto click_popup = [&](const std::string& url) {
    (void)h.eval(chat, "window.popupTarget = " + dump_json(Json(url)) + ";");
    user_click(view_of(chat), 40, 450);
  };

  // Pages the chat could show itself open outside; so do messaging links.
  click_link("https://example.com/article");
  EXPECT_TRUE(h.wait_until([&] { return opened.contains("https://example.com/article"); }));
  click_link("about:blank");
  EXPECT_TRUE(h.wait_until([&] { return opened.contains("about:blank"); }));
  click_popup("https://example.com/popup");
  EXPECT_TRUE(h.wait_until([&] { return opened.contains("https://example.com/popup"); }));
  // A refused scheme does nothing; the mailto after it shows its turn has passed.
  click_link("file:///etc/hostname");
  click_link("mailto:after@vaxo.security");
  EXPECT_TRUE(h.wait_until([&] { return opened.contains("mailto:after@vaxo.security"); }));
  EXPECT_FALSE(opened.contains("file:///etc/hostname"));
  // A page of the service goes to the main window.
  test::RefusingPort port;
  const std::string service_page = "https://localhost:" + std::to_string(port.port()) + "/from-new-window";
  click_link(service_page);
  EXPECT_TRUE(h.wait_until([&] { return load_started("main", service_page); }));
  EXPECT_FALSE(opened.contains(service_page));

  EXPECT_EQ(h.app().windows().size(), 2u);
  EXPECT_EQ(chat.url(), server.url("/chat"));
}

// A page cannot start the desktop's handlers on its own: links and windows
// its scripts open without the user go nowhere, and one click launches once,
// however many links its handler opens.
TEST_F(ChatWindow, OnlyAUsersGestureLaunchesAndEachGestureOnce) {
  server.set_page("/gestures", R"HTML(<!doctype html><html><body style="margin:0">
<a id="link" href="tel:barrier-1" style="display:block;height:300px">link</a>
<div id="burst" style="height:300px">burst</div>
<script>
document.getElementById('burst').addEventListener('click', () => {
  for (let i = 0; i < 20; i++) window.open('tel:open-' + i);
  for (let i = 0; i < 10; i++) location.href = 'tel:navigation-' + i;
});
// Scripted clicks and windows while the page loads: no user gesture.
const a = document.createElement('a');
document.body.appendChild(a);
for (let i = 0; i < 30; i++) { a.href = 'tel:scripted-' + i; a.click(); }
for (let i = 0; i < 5; i++) window.open('tel:scripted-window-' + i);
</script></body></html>)HTML");
  OpenedLinks opened;
  WindowHandle main = open_main();
  WindowHandle chat = open_chat(main);
  const std::size_t loads = h.finished_loads("vaxo-chat");
  (void)eval(chat, "location.href = " + dump_json(Json(server.url("/gestures"))) + ";");
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("vaxo-chat") > loads; }));
  // The user's click on the link launches it, and it is the first launch.
  user_click(view_of(chat), 40, 40);
  ASSERT_TRUE(h.wait_until([&] { return opened.contains("tel:barrier-1"); }));
  EXPECT_EQ(opened.all(), std::vector<std::string>{"tel:barrier-1"});

  // One click whose handler opens 20 windows and navigates 10 times: one launch.
  user_click(view_of(chat), 40, 450);
  ASSERT_TRUE(h.wait_until([&] { return opened.all().size() >= 2; }));
  (void)eval(chat, "document.getElementById('link').href = 'tel:barrier-2';");
  user_click(view_of(chat), 40, 40);
  ASSERT_TRUE(h.wait_until([&] { return opened.contains("tel:barrier-2"); }));
  const std::vector<std::string> all = opened.all();
  ASSERT_EQ(all.size(), 3u) << dump_json(Json(all));
  EXPECT_TRUE(all[1].starts_with("tel:open-") || all[1].starts_with("tel:navigation-")) << all[1];
  EXPECT_EQ(all[2], "tel:barrier-2");
}

TEST_F(ChatWindow, AFailedOpenIsLoggedAndNotReported) {
  std::mutex mutex;
  std::vector<std::string> lines;
  log::install_for_test(log::Filter::parse("warn"), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  {
    OpenerOverride failing([](const std::string&) -> Status { return err("no handler for tg"); });
    open_chat_link_externally(h.app(), "tg://resolve?domain=vaxo");
    EXPECT_TRUE(h.wait_until([&] {
      std::lock_guard lock(mutex);
      return !lines.empty();
    }));
  }
  log::uninstall_for_test();
  std::lock_guard lock(mutex);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(std::string(kLogTargetChat)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Could not open a chat link outside the app: no handler for tg"), std::string::npos)
      << lines[0];
}

// The real path: GIO finds the desktop's handler for tg: links. The handler is
// a stand-in registered in temporary XDG folders; GIO reads those once per
// process, so the launch happens in a child run of this binary.
constexpr const char* kGioChildVariable = "VAXO_CHAT_GIO_CHILD_OUTPUT";

TEST(ChatOpenerGio, Child) {
  const char* output = getenv(kGioChildVariable);
  if (!output) GTEST_SKIP() << "runs only as the child of HandsTheLinkToTheDesktopsHandler";
  auto& h = WebviewHarness::get();
  open_chat_link_externally(h.app(), "tg://resolve?domain=vaxo");
  EXPECT_TRUE(h.wait_until([&] { return std::filesystem::exists(output); }));
}

TEST(ChatOpenerGio, HandsTheLinkToTheDesktopsHandler) {
  if (!getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  TempDir dir;
  const auto data = dir.path() / "data";
  const auto config = dir.path() / "config";
  const auto system = dir.path() / "system";
  std::filesystem::create_directories(data / "applications");
  std::filesystem::create_directories(config);
  std::filesystem::create_directories(system);
  const auto output = dir.path() / "opened";
  const auto handler = dir.path() / "handler";
  {
    std::ofstream script(handler);
    script << "#!/bin/sh\nprintf '%s' \"$1\" > \"" << output.string() << ".tmp\" && mv \"" << output.string()
           << ".tmp\" \"" << output.string() << "\"\n";
  }
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  {
    std::ofstream desktop(data / "applications" / "vaxo-test-tg-handler.desktop");
    desktop << "[Desktop Entry]\nType=Application\nName=Test handler\nExec=" << handler.string()
            << " %u\nMimeType=x-scheme-handler/tg;\nNoDisplay=true\n";
  }
  {
    std::ofstream list(config / "mimeapps.list");
    list << "[Default Applications]\nx-scheme-handler/tg=vaxo-test-tg-handler.desktop\n";
  }

  const test::TestChildRun child = test::run_test_in_child(
      "ChatOpenerGio.Child", {{"XDG_DATA_HOME", data.string()},
                              {"XDG_CONFIG_HOME", config.string()},
                              {"XDG_DATA_DIRS", system.string()},
                              {"XDG_CONFIG_DIRS", system.string()},
                              {kGioChildVariable, output.string()}});
  EXPECT_TRUE(child.passed()) << child.output;
  std::ifstream opened(output);
  std::string url((std::istreambuf_iterator<char>(opened)), std::istreambuf_iterator<char>());
  EXPECT_EQ(url, "tg://resolve?domain=vaxo") << child.output;
}

}  // namespace
}  // namespace vaxo
