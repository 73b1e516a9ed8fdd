// Deep links on a real application and window: set-up without `xdg-mime`
// warns and still listens, and a link delivered through the application event
// "deep-link://new-url" for a state the page prepared through the dispatcher
// sends the main window to the callback page of a loopback server.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "fixtures/http_server.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
#include "shell/sign_in/deep_link_plugin.hpp"
#include "shell/sign_in/desktop_auth.hpp"
#include "shell/agent/dispatch.hpp"
#include "support/logger.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;

// The shared window with the program's commands, every call admitted, and the
// sign-in state store.
WebviewHarness& deep_link_harness() {
  WebviewHarness& harness = WebviewHarness::get();
  harness.reset();
  App& app = harness.app();
  // The application is shared by the tests of this process, so the store is added once and found
  // again by the next test that calls this.
  if (!app.try_state<PendingDesktopAuthState>()) app.manage(std::make_shared<PendingDesktopAuthState>());
  harness.set_invoke(invoke_handler);
  // An empty Status is success, so an invoke is let through whatever its three arguments are. The
  // pages here come from a loopback http server and still have to reach the dispatcher.
  harness.set_admission([](std::string_view, std::string_view, std::string_view) -> Status { return {}; });
  return harness;
}

TEST(DeepLinks, SetupWithoutXdgMimeWarnsAndTheEventStillNavigates) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  WebviewHarness& harness = deep_link_harness();
  App& app = harness.app();

  test::HttpServer server{test::not_found_answer()};
  server.set_page("/", "<!doctype html><title>service</title>");
  server.set_page("/desktop-callback", "<!doctype html><title>callback</title>");
  // The host is spelled "localhost" because that is the name put on the allow-list next; the
  // link's origin has to carry the same one.
  const std::string origin = server.url("", "localhost");
  ::setenv("VAXO_ALLOWED_HOSTS", "localhost", 1);

  // Log lines may arrive from another thread than the test's, so appending to the text is guarded.
  std::mutex mutex;
  std::string logged;
  log::install_for_test(log::Filter::parse("info"), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged += line;
  });
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  // Copied into a string, since the pointer from getenv need not survive the setenv below.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path() / "empty").string().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir.path() / "data").string().c_str(), 1);
  DeepLinkPlugin plugin({"vevozir"}, {"/usr/bin/vaxo"});
  // PATH and XDG_DATA_HOME are changed for this call alone: the lookup of xdg-mime finds an empty
  // folder, and the desktop entry lands in the temporary one. The failed registration must not
  // stop the listener from being attached, which the emit further down depends on.
  setup_deep_links(app, &plugin);
  ::setenv("PATH", old_path.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");

  auto window = harness.open_main(origin + "/");
  ASSERT_TRUE(window) << window.error();
  // The state has to come from the page's own call, because the link is checked against the store
  // that this command fills. An invented state would be refused and nothing would navigate.
  auto state = harness.eval(*window, "return await window.__DESKTOP__.invoke('prepare_desktop_auth_state', {});");
  ASSERT_TRUE(state && state->is_string()) << (state ? state->dump() : state.error());

  // Sixty-four hex digits pass the token format check, and a run of one letter is easy to search
  // for in the log.
  const std::string token(64, 'c');
  const std::string link = "vevozir://auth?token=" + token + "&desktop_state=" + state->get<std::string>() +
                           "&origin=" + origin;
  // The payload is an array even for one link; its length is the 1 in the "1 URL(s)" line checked
  // below.
  app.emit(kDeepLinkEvent, Json::array({link}));
  const std::string expected =
      origin + "/desktop-callback?token=" + token + "&desktop_state=" + state->get<std::string>();
  // Navigation finishes some time after emit returns, so the address is polled. While the window
  // has no address the comparison is simply false.
  EXPECT_TRUE(harness.wait_until([&] { return window->url() == expected; })) << window->url().value_or("none");
  log::uninstall_for_test();
  ::unsetenv("VAXO_ALLOWED_HOSTS");

  // Both outcomes of registration are checked: the warning is there and the success line is not.
  // The token search then covers every line gathered since the sink was installed, set-up
  // included.
  EXPECT_NE(logged.find("Failed to register deep links: xdg-mime was not found\n"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Deep links registered successfully"), std::string::npos) << logged;
  EXPECT_NE(logged.find("Deep link callback received with 1 URL(s)"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << logged;
  harness.reset();
}

// A sign-in whose callback page cannot load: the window's own failure line is
// logged too, and neither it nor any other line carries the token or the state.
TEST(DeepLinks, AFailedCallbackLoadLogsNoTokenOrState) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  WebviewHarness& harness = deep_link_harness();
  App& app = harness.app();

  // Only the start page lives here. It gives the window a page that can prepare a state, while the
  // callback goes to the other origin.
  test::HttpServer service{test::not_found_answer()};
  service.set_page("/", "<!doctype html><title>service</title>");
  test::RefusingPort refusing;  // the callback's origin: nothing listens there
  const std::string dead_origin = "http://localhost:" + std::to_string(refusing.port());
  ::setenv("VAXO_ALLOWED_HOSTS", "localhost", 1);

  std::mutex mutex;
  std::string logged;
  // At trace level even the most detailed lines are gathered, so the searches for the token and
  // the state cover more than the info level would.
  log::install_for_test(log::Filter::parse("trace"), [&](std::string_view line) {
    std::lock_guard lock(mutex);
    logged += line;
  });
  auto window = harness.open_main(service.url("/", "localhost"));
  ASSERT_TRUE(window) << window.error();
  auto state = harness.eval(*window, "return await window.__DESKTOP__.invoke('prepare_desktop_auth_state', {});");
  ASSERT_TRUE(state && state->is_string()) << (state ? state->dump() : state.error());

  const std::string token(64, 'd');
  // Calls the handler directly with the application's host, so neither the plugin nor the event is
  // needed. It takes the array as JSON text, hence the dump.
  on_deep_link_urls(*app_auth_host(app), Json::array({"vevozir://auth?token=" + token + "&desktop_state=" +
                                                      state->get<std::string>() + "&origin=" + dead_origin})
                                             .dump());
  // The load fails asynchronously, so this waits for its log line and takes the mutex on each
  // look. The result is kept and checked only after the sink and the variable are removed.
  const bool failed_load_logged = harness.wait_until([&] {
    std::lock_guard lock(mutex);
    return logged.find("could not load") != std::string::npos;
  });
  log::uninstall_for_test();
  ::unsetenv("VAXO_ALLOWED_HOSTS");
  EXPECT_TRUE(failed_load_logged) << logged;
  EXPECT_NE(logged.find("could not load http://localhost/desktop-callback"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(token), std::string::npos) << logged;
  EXPECT_EQ(logged.find(state->get<std::string>()), std::string::npos) << logged;
  harness.reset();
}

}  // namespace
}  // namespace vaxo
