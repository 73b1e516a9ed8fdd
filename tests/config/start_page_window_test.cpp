// The start page's behaviour in a real WebKitGTK web view under a display: the
// page is served through an app:// scheme handler that uses the program's own
// resolver, with the service origin pointed at a loopback server (the page's
// digest and policy are redone for that one change). A user script, which the
// page's policy does not govern, lets each test say whether the browser is
// online and counts the page's probes.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/embedded_data.hpp"
#include "config/framework_config.hpp"
#include "config/main_window.hpp"
#include "config/service.hpp"
#include "framework/resources/page_server.hpp"
#include "fixtures/http_server.hpp"
#include "page_text.hpp"

namespace vaxo {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kStartUrl = "app://localhost/index.html";
// Deadlines for things that should come quickly but may be slow on a loaded
// machine (a web process starting); they bound failures, never success.
constexpr auto kSlowStart = 30s;
// An error shown "at once", on the page's own clock: well short of the 3 s
// timer of a navigation, the way a failed offline probe must not take.
constexpr double kAtOnceMs = 2000;
constexpr const char* kErrorText = "Unable to connect. Please check your internet connection.";

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

class StartPageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    g_setenv("NO_AT_BRIDGE", "1", FALSE);  // no accessibility bus needed here
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  }

  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
  }

  // Opens the start page with its service origin replaced by `app_url`, the
  // browser reporting `online`.
  void open(const std::string& app_url, bool online) {
    app_url_ = app_url;
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, "app", &StartPageWindow::serve, this, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    const std::string helper =
        "window.__online = " + std::string(online ? "true" : "false") +
        ";\n"
        "Object.defineProperty(Navigator.prototype, 'onLine', {configurable: true, get() { return window.__online; }});\n"
        "window.__probes = 0;\n"
        "window.__errorsAt = [];\n"
        // Page-side times: the machine's load does not skew what the page's
        // own timers measure.
        "const __fetch = window.fetch.bind(window);\n"
        "window.fetch = (...args) => {\n"
        "  window.__probes++;\n"
        "  window.__probeStartedAt = performance.now();\n"
        "  const p = __fetch(...args);\n"
        "  const settled = () => { window.__probeSettledAt = performance.now(); };\n"
        "  p.then(settled, settled);\n"
        "  return p;\n"
        "};\n"
        "new MutationObserver(() => {\n"
        "  const e = document.getElementById('error-state');\n"
        "  const shown = !!e && e.classList.contains('visible');\n"
        "  if (shown && !window.__errorShown) window.__errorsAt.push(performance.now());\n"
        "  window.__errorShown = shown;\n"
        "}).observe(document, {subtree: true, attributes: true, attributeFilter: ['class']});\n";
    WebKitUserScript* script =
        webkit_user_script_new(helper.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         content, nullptr));
    g_object_unref(content);
    const WindowConfig config = window_config(main_window_settings());
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), config.user_agent->c_str());

    g_signal_connect(view_, "decide-policy", G_CALLBACK(&StartPageWindow::on_decide_policy), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&StartPageWindow::on_load_failed), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, kStartUrl);
  }

  // The app:// handler: the program's resolver, then the origin swapped and the
  // script's digest in the policy swapped with it.
  static void serve(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<StartPageWindow*>(self_ptr);
    auto response = self->resolver_(webkit_uri_scheme_request_get_path(request));
    if (!response) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    std::string body = response->body;
    std::string csp = response->csp.value_or("");
    const std::string old_digest = csp_hash_source(test::inline_script(body));
    replace_all(body, "const APP_URL = \"" + std::string(service_origin()) + "\";",
                "const APP_URL = \"" + self->app_url_ + "\";");
    replace_all(csp, old_digest, csp_hash_source(test::inline_script(body)));
    self->served_csp_ = csp;

    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_content_type(r, response->mime_type.c_str());
    webkit_uri_scheme_response_set_status(r, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(r, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, r);
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self_ptr) {
    auto* self = static_cast<StartPageWindow*>(self_ptr);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      self->navigations_.push_back({uri ? uri : "", Clock::now()});
    }
    return FALSE;  // the default decision
  }

  // As the program's main window does: a failed navigation keeps the start
  // page instead of the engine's error page.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError*, gpointer) { return TRUE; }

  // Runs the main loop until `done` or the deadline; true when done.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // Wake at least every 10 ms to look at the condition and the clock.
      bool fired = false;
      const guint tick = g_timeout_add(
          10, [](gpointer p) -> gboolean { return *static_cast<bool*>(p) = true, G_SOURCE_REMOVE; }, &fired);
      g_main_context_iteration(nullptr, TRUE);
      if (!fired) g_source_remove(tick);
    }
    return true;
  }

  // The JSON text of a script's value in the page; nothing when it fails.
  std::optional<std::string> eval(const std::string& script) {
    struct Pending {
      bool done = false;
      std::optional<std::string> json;
    } pending;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer p) {
          auto* pending = static_cast<Pending*>(p);
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value) {
            gchar* json = jsc_value_to_json(value, 0);
            if (json) pending->json = json;
            g_free(json);
            g_object_unref(value);
          }
          if (error) g_error_free(error);
          pending->done = true;
        },
        &pending);
    if (!run_until([&] { return pending.done; }, kSlowStart)) ADD_FAILURE() << "script did not finish: " << script;
    return pending.json;
  }

  bool error_visible() {
    return eval("document.getElementById('error-state')?.classList.contains('visible') ?? false") == "true";
  }

  // Polls the page until the error view shows.
  bool wait_for_error(std::chrono::milliseconds limit) {
    return run_until([&] { return error_visible(); }, limit);
  }

  // Milliseconds between two page-side times, by the page's own clock.
  double page_ms(const std::string& later, const std::string& earlier) {
    auto text = eval("(" + later + ") - (" + earlier + ")");
    return text ? std::stod(*text) : -1;
  }

  std::optional<Clock::time_point> navigation_to(const std::string& uri) const {
    for (const auto& n : navigations_)
      if (n.uri == uri || n.uri == uri + "/") return n.at;
    return std::nullopt;
  }

  std::string current_uri() const {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri ? uri : "";
  }

  struct Navigation {
    std::string uri;
    Clock::time_point at;
  };

  AssetResolver resolver_ = make_asset_resolver(compiled_in_assets(), content_security_policy());
  std::string app_url_;
  std::string served_csp_;
  WebKitWebContext* context_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::vector<Navigation> navigations_;
};

struct ReachableCase {
  int status;
  bool online;
};

class ReachableService : public StartPageWindow, public ::testing::WithParamInterface<ReachableCase> {};

// Any answer counts as reachable, an error status included, online or not.
INSTANTIATE_TEST_SUITE_P(AnyAnswer, ReachableService,
                         ::testing::Values(ReachableCase{200, true}, ReachableCase{503, false}),
                         [](const auto& info) {
                           return "Status" + std::to_string(info.param.status) +
                                  (info.param.online ? "Online" : "Offline");
                         });

// The service's page, answered with `status` to every request.
test::ScriptedAnswer start_page_remote_answer(int status) {
  auto answer = test::typed_answer(
      status, "text/html",
      "<!DOCTYPE html><html><head><title>remote</title></head><body id=\"remote\">remote</body></html>");
  answer.headers.emplace_back("Cache-Control", "no-store");
  return answer;
}

TEST_P(ReachableService, ReplacesThePageAndIdentifiesWithTheWindowsUserAgent) {
  test::HttpServer server(start_page_remote_answer(GetParam().status));
  open(server.origin(), GetParam().online);
  const std::string remote = server.origin() + "/";
  ASSERT_TRUE(run_until([&] { return current_uri() == remote && !webkit_web_view_is_loading(view_); }, kSlowStart))
      << current_uri();
  EXPECT_EQ(eval("document.body.id"), "\"remote\"");
  auto seen = server.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "HEAD");
  EXPECT_EQ(seen[1].method, "GET");
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.header("User-Agent").value_or(""), kMainWindowUserAgent);
  }
}

TEST_F(StartPageWindow, ARefusedServiceWhileOnlineShowsTheErrorAfterThreeSeconds) {
  test::RefusingPort refused;
  const std::string origin = "http://127.0.0.1:" + std::to_string(refused.port());
  open(origin, true);
  ASSERT_TRUE(run_until([&] { return navigation_to(origin).has_value(); }, kSlowStart)) << "no navigation to the service";
  ASSERT_TRUE(wait_for_error(kSlowStart));
  // From the failed probe (and the navigation right after it) to the error view.
  const double after = page_ms("window.__errorsAt[0]", "window.__probeSettledAt");
  EXPECT_GE(after, 2950);
  EXPECT_LE(after, 6000);
  EXPECT_EQ(current_uri(), kStartUrl);
  EXPECT_EQ(eval("document.getElementById('error-message').textContent"), "\"" + std::string(kErrorText) + "\"");
  EXPECT_EQ(eval("document.getElementById('loader').style.display"), "\"none\"");
}

TEST_F(StartPageWindow, OfflineShowsTheErrorAtOnceAndComingOnlineRetries) {
  test::RefusingPort refused;
  const std::string origin = "http://127.0.0.1:" + std::to_string(refused.port());
  open(origin, false);
  ASSERT_TRUE(wait_for_error(kSlowStart));
  EXPECT_LT(page_ms("window.__errorsAt[0]", "window.__probeSettledAt"), kAtOnceMs);
  EXPECT_FALSE(navigation_to(origin));
  EXPECT_EQ(eval("window.__probes"), "1");
  EXPECT_EQ(eval("document.getElementById('error-message').textContent"), "\"" + std::string(kErrorText) + "\"");

  // Back online: the page retries by itself, and being online it navigates.
  eval("window.__online = true; window.dispatchEvent(new Event('online')); true");
  EXPECT_TRUE(run_until([&] { return navigation_to(origin).has_value(); }, 15s));
  EXPECT_EQ(eval("window.__probes"), "2");
}

TEST_F(StartPageWindow, RetryButtonRetriesOnceUnderThePagesPolicy) {
  test::HttpServer server(test::dropped_answer());  // every probe fails
  open(server.origin(), false);
  ASSERT_TRUE(wait_for_error(kSlowStart));
  // The page is under the program's policy, with the script admitted by digest.
  EXPECT_NE(served_csp_.find("'sha256-"), std::string::npos);
  EXPECT_EQ(eval("window.__probes"), "1");

  // One click: one retry, which shows the loader with its new text at once.
  EXPECT_EQ(eval("(() => { const before = window.__probes;"
                 " document.getElementById('retry-btn').click();"
                 " return [window.__probes - before,"
                 "         document.getElementById('loader').style.display,"
                 "         document.getElementById('status-text').textContent,"
                 "         document.getElementById('error-state').classList.contains('visible')]; })()"),
            "[1,\"block\",\"Connecting to Orvane Dazorari...\",false]");
  ASSERT_TRUE(wait_for_error(15s));
  EXPECT_EQ(eval("window.__probes"), "2");
  EXPECT_FALSE(navigation_to(server.origin()));
  EXPECT_TRUE(run_until([&] { return server.requests().size() >= 2; }, 15s));
}

TEST_F(StartPageWindow, AProbeWithoutAnswerIsAbandonedAfterFiveSeconds) {
  test::HttpServer server(test::stalled_answer());
  open(server.origin(), false);
  ASSERT_TRUE(wait_for_error(kSlowStart));
  const double probe = page_ms("window.__probeSettledAt", "window.__probeStartedAt");
  EXPECT_GE(probe, 4950);
  EXPECT_LE(probe, 8000);
  EXPECT_LT(page_ms("window.__errorsAt[0]", "window.__probeSettledAt"), kAtOnceMs);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(navigation_to(server.origin()));
}

}  // namespace
}  // namespace vaxo
