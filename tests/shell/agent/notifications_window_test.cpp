// Agent-input notifications through the real page bridge of a real window,
// with the notification plugin registered as set-up does, on a private bus
// with a stand-in notification service.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fixtures/http_server.hpp"
#include "fixtures/private_bus.hpp"
#include "fixtures/webview_app.hpp"
#include "framework/gtk/web_window.hpp"
#include "config/access_table.hpp"
#include "shell/agent/dispatch.hpp"
#include "shell/agent/notifications.hpp"
#include "fixtures/stand_in_notifications.hpp"

namespace vaxo {
namespace {

using testing::StandInNotificationService;

// The listening promise resolves only when both listeners are registered. Tests await it through
// open before they cause an event, because one sent earlier would be lost and look like one that
// was never sent.
constexpr const char* kPage = R"(<!doctype html><title>notifications</title><script>
window.events = [];
window.barriers = 0;
window.listening = Promise.all([
  window.__DESKTOP__.event.listen("agent-input-notification-open", e => window.events.push(e.payload)),
  window.__DESKTOP__.event.listen("barrier", () => { window.barriers += 1; }),
]);
</script>)";

// The answer, or the error text marked as such.
Json outcome(const Result<Json>& r) { return r ? *r : Json("error: " + r.error()); }

// The bus, the application and its plugin last for the whole process, while the page server, the
// notification service and the second window are made anew for each test.
class NotificationBridge : public ::testing::Test {
 protected:
  static PrivateBus& bus() {
    // Stopped at exit; the plugin's connection then sees the bus close.
    static PrivateBus bus;
    return bus;
  }

  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || bus().address().empty()) return;
    App& app = WebviewHarness::get().app();
    // The plugin is registered once per application and keeps the bus address it was given, so the
    // bus has to be running before this point and stay the same one for later tests.
    if (app.try_state<NotificationPlugin>()) return;
    NotificationPluginOptions options;
    options.bus_address = bus().address();
    register_agent_notifications(app, options);
  }

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    ASSERT_FALSE(bus().address().empty()) << "the private bus did not start";
    ASSERT_TRUE(agent_notifications_ready.load());
    h.reset();
    h.set_invoke(invoke_handler);
    // Admits every call, so a refusal seen in these tests comes from the command itself and not
    // from the access table. The last test puts the real check in its place.
    h.set_admission([](std::string_view, std::string_view, std::string_view) -> Status { return {}; });
    server_.set_page("/", kPage);
    // A new service for each test starts with an empty list of received notifications, so the
    // tests can count from zero.
    service_.emplace(bus().address());
    ASSERT_TRUE(service_->ok()) << service_->problem();
  }

  void TearDown() override {
    // A leftover window could keep the focus and change what the next test sees, as notifications
    // depend on whether a window of the program is focused.
    if (other_window_) gtk_widget_destroy(other_window_);
    service_.reset();
  }

  App& app() { return h.app(); }
  std::shared_ptr<NotificationPlugin> plugin() { return app().state<NotificationPlugin>(); }

  // The main window on the loopback page; "localhost" is an allowed origin,
  // "127.0.0.1" is not.
  WindowHandle open(const char* host) {
    // Both hosts reach the same server and page, so the origin is the only difference between the
    // allowed and the refused case.
    auto w = h.open_main(server_.url("/", host));
    EXPECT_TRUE(w) << (w ? "" : w.error());
    auto listening = h.eval(*w, "await window.listening; return true;");
    EXPECT_TRUE(listening) << (listening ? "" : listening.error());
    return *w;
  }

  Result<Json> invoke(const WindowHandle& w, const std::string& command, const Json& args) {
    // The name and arguments are written into the script as JSON, which quotes them properly. A
    // refused command rejects the awaited promise, and that comes back as the error of the result.
    return h.eval(w, "return await window.__DESKTOP__.invoke(" + dump_json(Json(command)) + ", " + dump_json(args) + ");");
  }

  // Another toplevel of this process takes the focus, as another program would.
  void focus_elsewhere() {
    other_window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(other_window_);
    gtk_window_present(GTK_WINDOW(other_window_));
    // Waits for both sides: the new window being active and the application having noticed that
    // its own lost the focus. Until the second holds, a show command would still answer false.
    ASSERT_TRUE(h.wait_until([&] { return gtk_window_is_active(GTK_WINDOW(other_window_)) && !app().any_window_focused(); }));
  }

  // Events reach the page in order: once this one is in, any earlier one is too.
  void barrier(const WindowHandle& w) {
    // Reads the count before sending, so the wait is for this barrier and not an earlier one. That
    // lets a test use it repeatedly on one page.
    auto before = h.eval(w, "return window.barriers;");
    ASSERT_TRUE(before);
    app().emit_to(kMainWindowLabel, "barrier", Json(1));
    const int want = before->get<int>() + 1;
    ASSERT_TRUE(h.wait_until([&] {
      auto now = h.eval(w, "return window.barriers;");
      return now && now->get<int>() >= want;
    }));
  }

  // The startup id the window was last presented with (its _NET_STARTUP_ID).
  std::string startup_id_of(const WindowHandle& w) {
    auto native = native_of(w);
    // A missing window gives a text of its own, so it cannot pass for the empty result that means
    // the property is not set.
    if (!native || !native->native_window()) return "no window";
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(gtk_widget_get_window(GTK_WIDGET(native->native_window())),
                          gdk_atom_intern("_NET_STARTUP_ID", FALSE), GDK_NONE, 0, 4096, FALSE, &type, &format, &length,
                          &data))
      return "";
    std::string id(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    g_free(data);
    return id;
  }

  Json page_events(const WindowHandle& w) {
    auto events = h.eval(w, "return window.events;");
    // On failure returns a string, which never equals an array. A page that cannot be read
    // therefore fails a comparison with the empty list instead of passing it.
    return events ? *events : Json("unreadable");
  }

  WebviewHarness& h = WebviewHarness::get();
  test::HttpServer server_{test::not_found_answer()};
  // Optional so that a test can take the service off the bus halfway through.
  std::optional<StandInNotificationService> service_;
  GtkWidget* other_window_ = nullptr;
};

TEST_F(NotificationBridge, CommandsCheckTheirArgumentsAndTheCallingPage) {
  struct Case {
    const char* host;
    const char* command;
    Json args;
    bool ok;
    Json answer;  // the value, or the error text
  } cases[] = {
      {"127.0.0.1", "agent_notification_permission", Json{{"request", true}}, false,
       "Notifications are unavailable for this page"},
      {"127.0.0.1", "show_agent_input_notification", Json{{"chatId", "chat-1"}}, false, "Invalid notification request"},
      {"localhost", "agent_notification_permission", Json{{"request", "true"}}, false,
       "Invalid argument \"request\" for command agent_notification_permission: expected a boolean, found string"},
      {"localhost", "agent_notification_permission", Json::object(), false,
       "Command agent_notification_permission is missing the required argument \"request\""},
      {"localhost", "agent_notification_permission", Json{{"request", true}}, true, "granted"},
      {"localhost", "agent_notification_permission", Json{{"request", false}}, true, "granted"},
      {"localhost", "show_agent_input_notification", Json{{"chatId", "a/b"}}, false, "Invalid notification request"},
      {"localhost", "show_agent_input_notification", Json{{"chatId", std::string(257, 'c')}}, false,
       "Invalid notification request"},
      {"localhost", "show_agent_input_notification", Json{{"chatId", 7}}, false,
       "Invalid argument \"chatId\" for command show_agent_input_notification: expected a string, found integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " on " + c.host);
    WindowHandle w = open(c.host);
    auto answer = invoke(w, c.command, c.args);
    // Stops the test on a mismatch, because the lines below read the value or the error according
    // to c.ok.
    ASSERT_EQ(static_cast<bool>(answer), c.ok) << (answer ? answer->dump() : answer.error());
    if (c.ok) EXPECT_EQ(*answer, c.answer);
    else EXPECT_EQ(answer.error(), c.answer.get<std::string>());
  }
  // Another window of the program, even on an allowed origin.
  FixedCallingWindow chat("vaxo-chat", server_.url("/", "localhost"));
  // Called directly because open only makes the main window. The origin is an allowed one here, so
  // the window label alone causes the refusal.
  auto permission = agent_notification_permission(app(), chat);
  ASSERT_FALSE(permission);
  EXPECT_EQ(permission.error(), "Notifications are unavailable for this page");
  auto shown = show_agent_input_notification(app(), chat, "chat-1");
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "Invalid notification request");
  // Covers the granted rows too: asking for permission must not itself put up a notification.
  EXPECT_TRUE(service_->received().empty());
}

TEST_F(NotificationBridge, AFocusedWindowMeansNoNotification) {
  WindowHandle w = open("localhost");
  ASSERT_TRUE(w.set_focus());
  // set_focus only asks for the focus and the change arrives later through the event loop, so the
  // command must not be sent before the application reports it.
  ASSERT_TRUE(h.wait_until([&] { return app().any_window_focused(); }));
  auto shown = invoke(w, "show_agent_input_notification", Json{{"chatId", "chat-1"}});
  ASSERT_TRUE(shown) << shown.error();
  // Being focused is an ordinary outcome: the call succeeds and answers false, meaning that
  // nothing was shown.
  EXPECT_EQ(*shown, false);
  EXPECT_TRUE(service_->received().empty());
}

TEST_F(NotificationBridge, ATapBringsTheWindowForwardAndOpensTheChat) {
  WindowHandle w = open("localhost");
  focus_elsewhere();
  // The space and the two-byte letter check that the identifier survives the trip to the
  // notification, back with the action and into the page unchanged.
  const std::string chat = "chat \xc3\xa9 42";
  auto shown = invoke(w, "show_agent_input_notification", Json{{"chatId", chat}});
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_EQ(*shown, true);
  auto got = service_->received();
  // Has to stop the test on a mismatch, since got[0] is read next.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].summary, "Vaxo Dazorari needs your input");
  EXPECT_EQ(got[0].body, "");
  ASSERT_EQ(got[0].actions.size(), 2u);
  EXPECT_EQ(got[0].actions[0], "default");
  EXPECT_EQ(got[0].app_name, app().config().product_name);
  EXPECT_EQ(got[0].desktop_entry, app().config().app_id());

  // The click's activation token comes first, and the window is presented with
  // it. (No "_TIME" here: a made-up X server time would be in the future of
  // this fresh server, and the focus request would be ignored.)
  service_->emit_activation_token(got[0].id, "click-token-5");
  service_->emit_action(got[0].id, "default");
  ASSERT_TRUE(h.wait_until([&] { return page_events(w) == Json::array({chat}); })) << page_events(w);
  EXPECT_TRUE(h.wait_until([&] { return app().any_window_focused(); }));
  EXPECT_EQ(startup_id_of(w), "click-token-5");
}

TEST_F(NotificationBridge, OnAnotherOriginTheWindowComesForwardWithoutTheChat) {
  WindowHandle w = open("127.0.0.1");
  focus_elsewhere();
  // Goes to the plugin directly, since the page command would refuse to show anything for this
  // origin.
  ASSERT_TRUE(plugin()->show(std::string(kAgentInputTitle), Json{{"agentInputChatId", "chat-1"}}));
  ASSERT_EQ(service_->received().size(), 1u);
  // A token that is no startup id (a control character) is not used.
  service_->emit_activation_token(service_->received()[0].id, "bad\ntoken");
  service_->emit_action(service_->received()[0].id, "default");
  ASSERT_TRUE(h.wait_until([&] { return app().any_window_focused(); }));
  // An event that must not come can only be ruled out after a later one has arrived, so the
  // barrier goes before the check for an empty list.
  barrier(w);
  EXPECT_EQ(page_events(w), Json::array());
  EXPECT_EQ(startup_id_of(w), "");
}

// The first four rows carry a number, an invalid identifier, an empty one and no identifier under
// the expected key. The last has a good identifier but an action other than "default".
TEST_F(NotificationBridge, ActionsThatAreNotATapOnAChatAreIgnored) {
  WindowHandle w = open("localhost");
  struct Case {
    Json extra;
    const char* action;
  } cases[] = {
      {Json{{"agentInputChatId", 5}}, "default"},
      {Json{{"agentInputChatId", "a/b"}}, "default"},
      {Json{{"agentInputChatId", ""}}, "default"},
      {Json{{"otherKey", "chat-1"}}, "default"},
      {Json{{"agentInputChatId", "chat-1"}}, "reply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump() + " " + c.action);
    // The service lives through the whole loop and its list keeps growing, so each row compares
    // with the count it started from.
    const std::size_t before = service_->received().size();
    ASSERT_TRUE(plugin()->show(std::string(kAgentInputTitle), c.extra));
    ASSERT_EQ(service_->received().size(), before + 1);
    service_->emit_action(service_->received().back().id, c.action);
    // The action was taken (and handled) once its entry is gone.
    ASSERT_TRUE(h.wait_until([&] { return plugin()->kept() == 0; }));
    barrier(w);
    EXPECT_EQ(page_events(w), Json::array());
  }
}

TEST_F(NotificationBridge, PermissionAndShowFollowTheDesktop) {
  WindowHandle w = open("localhost");
  // With a window of the program focused, show would answer false for that reason alone and the
  // cases below would prove nothing.
  focus_elsewhere();
  auto permission = [&] { return invoke(w, "agent_notification_permission", Json{{"request", true}}); };
  auto show = [&] { return invoke(w, "show_agent_input_notification", Json{{"chatId", "chat-1"}}); };

  // A service that turns the notification down does not change the permission, which stays
  // "granted"; only show reports the failure, as false. Inhibition gives "denied" and an absent
  // service "unavailable", and in both cases show still answers false rather than an error.
  service_->set_refusing(true);
  EXPECT_EQ(outcome(permission()), "granted");
  EXPECT_EQ(outcome(show()), false);
  service_->set_refusing(false);

  service_->set_inhibited(true);
  EXPECT_EQ(outcome(permission()), "denied");
  EXPECT_EQ(outcome(show()), false);

  service_.reset();  // nothing owns the name and nothing can be started
  EXPECT_EQ(outcome(permission()), "unavailable");
  EXPECT_EQ(outcome(show()), false);
}

TEST_F(NotificationBridge, ThePluginsOwnPageCommandsStayRefused) {
  // Replaces the admit-all check from SetUp with the real access table. SetUp installs the other
  // one again for each test, so this does not leak.
  h.set_admission([](std::string_view label, std::string_view key, std::string_view url) -> Status {
    Admission admission = admit_ipc_call(label, key, url);
    if (admission.refusal) return err(*admission.refusal);
    return {};
  });
  auto w = h.open_main(server_.url("/", "localhost"));
  ASSERT_TRUE(w);
  for (const char* command : {"plugin:notification|notify", "plugin:notification|is_permission_granted",
                              "plugin:notification|request_permission", "plugin:notification|register_listener"}) {
    auto answer = invoke(*w, command, Json::object());
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), std::string("Command ") + command + " not allowed by ACL");
  }
  // The program's own command is admitted on the same page.
  EXPECT_EQ(outcome(invoke(*w, "agent_notification_permission", Json{{"request", true}})), "granted");
  // None of the refused calls, "notify" among them, got as far as the service.
  EXPECT_TRUE(service_->received().empty());
}

}  // namespace
}  // namespace vaxo
