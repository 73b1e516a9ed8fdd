// Desktop sign-in with the real program (development build) under Xvfb: the
// page prepares a state, a second launch carries the browser's link to the
// running instance, whose main window lands on the stand-in service's callback.
// Also: the desktop entry written at start-up, a socket left by a killed owner,
// and two launches racing for the instance.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>

#include "fixtures/desktop_run.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/x_windows.hpp"
#include "platform/instance_socket.hpp"
#include "shell/sign_in/deep_link_registration.hpp"
#include "support/json.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {
namespace {

using namespace test;

const std::string kToken = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

class SignInEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    reports_ = dir_.path() / "reports.jsonl";
    fs::create_directories(dir_.path() / "bin");
    // A stand-in xdg-mime that records its arguments.
    std::ofstream(dir_.path() / "bin" / "xdg-mime")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_.path() / "xdg-mime.args").string() << "'\n";
    fs::permissions(dir_.path() / "bin" / "xdg-mime", fs::perms::owner_all);

    service_ = start_dev_service({"--page", VAXO_TEST_SOURCE_DIR "/tests/e2e/signin.html", "--reports",
                                  reports_.string()},
                                 dir_.path() / "service.log");
    ASSERT_FALSE(service_.url.empty()) << read_file(dir_.path() / "service.log");
    origin_ = service_.url.substr(0, service_.url.size() - 1);  // without the final "/"
  }

  std::unique_ptr<Child> launch(std::vector<std::string> args, const std::string& log,
                                const std::map<std::string, std::string>& more_env = {}) {
    args.insert(args.begin(), kDesktopProgram);
    const char* path = std::getenv("PATH");
    auto env = desktop_environment(dir_.path(), service_.url);
    for (const auto& [name, value] : more_env) env[name] = value;
    env["PATH"] = (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin");
    env["VAXO_ALLOWED_HOSTS"] = "localhost";
    return std::make_unique<Child>(args, env, dir_.path() / log);
  }

  // The reports named `name`, waiting until there are `count` of them.
  std::vector<Json> reports(const std::string& name, std::size_t count, Clock::time_point deadline) {
    return reports_named(reports_, name, count, deadline);
  }

  std::string log(const std::string& name) { return read_file(dir_.path() / name); }

  TempDir dir_;
  fs::path reports_;
  DevService service_;
  std::string origin_;
};

TEST_F(SignInEndToEnd, ASecondLaunchCarriesTheLinkToTheRunningInstance) {
  const auto deadline = Clock::now() + 90s;
  // A link on the first launch's own command line is kept for the page, not
  // handled. GTK takes its own options from the same command line: the display
  // is named only there.
  const std::string start_link = "vevozir://auth?token=" + std::string(64, 'e') + "&desktop_state=" +
                                 std::string(64, 'd') + "&origin=" + origin_;
  auto first = launch({"--display", std::getenv("DISPLAY"), start_link}, "first.log", {{"DISPLAY", ""}});
  auto signin = reports("signin", 1, deadline);
  ASSERT_EQ(signin.size(), 1u) << log("first.log");
  ASSERT_TRUE(signin[0]["state"]["ok"].get<bool>()) << signin[0].dump();
  const std::string state = signin[0]["state"]["value"];
  EXPECT_EQ(signin[0]["current"]["value"], Json::array({start_link})) << signin[0].dump();

  // Set-up registered the scheme for this very executable (on a worker
  // thread: its log line says when it is done).
  ASSERT_TRUE(wait_until([&] { return log("first.log").find("Deep links registered") != std::string::npos; },
                         deadline))
      << log("first.log");
  // A development build writes an entry of its own, and takes the handler
  // because no other entry holds it here.
  const std::string entry =
      read_file(dir_.path() / "data" / "applications" / "com.vaxo.security.development.desktop");
  EXPECT_NE(entry.find("Exec=" + desktop_exec_argument(fs::canonical(VAXO_TEST_BINARY_DIR "/vaxo_security_desktop").string()) +
                       " %u\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/vevozir;\n"), std::string::npos) << entry;
  EXPECT_EQ(read_file(dir_.path() / "xdg-mime.args"),
            "default\ncom.vaxo.security.development.desktop\nx-scheme-handler/vevozir\n");
  EXPECT_NE(log("first.log").find("Deep links registered successfully"), std::string::npos);

  // The launcher's startup id goes with the link, and the running instance's
  // main window comes forward with it (it carries the id afterwards).
  XWindows x;
  ASSERT_TRUE(x.ok());
  const auto main_startup_id = [&]() -> std::optional<std::string> {
    auto shown = x.shown_by(first->pid());
    if (shown.size() != 1) return std::nullopt;
    return x.text(shown[0], "_NET_STARTUP_ID");
  };
  const std::string startup_id = "launcher-7-host-vaxo_security_desktop-3_TIME4242";
  auto second = launch({"--name", "other", "vevozir://auth?token=" + kToken + "&desktop_state=" + state + "&origin=" + origin_},
                       "second.log", {{"DESKTOP_STARTUP_ID", startup_id}});
  auto status = second->wait_exit(Clock::now() + 30s);
  ASSERT_TRUE(status) << "the second launch did not end\n" << log("second.log");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << log("second.log");

  auto callbacks = reports("desktop-callback", 1, deadline);
  ASSERT_EQ(callbacks.size(), 1u) << log("first.log");
  EXPECT_EQ(callbacks[0], (Json{{"token", kToken}, {"desktop_state", state}}));
  EXPECT_TRUE(wait_until([&] { return main_startup_id() == startup_id; }, deadline)) << main_startup_id().value_or("none");

  // Peers that send garbage or far too much are dropped; the owner keeps working.
  for (const std::string& junk : {std::string("garbage"), std::string(10 * 1024 * 1024, 'x')}) {
    auto peer = connect_unix_socket(dir_.path() / "run" / "com.vaxo.security" / "instance-dev.sock");
    ASSERT_TRUE(peer) << peer.error().message;
    write_all_before(peer->get(), junk, Clock::now() + 10s);
    ::shutdown(peer->get(), SHUT_WR);
    std::string answer;
    read_to_end(peer->get(), 16, Clock::now() + 10s, answer);
    EXPECT_EQ(answer, "");
  }

  // A launch without arguments only focuses the window; on Wayland the token
  // comes as XDG_ACTIVATION_TOKEN, and is preferred.
  auto third = launch({}, "third.log", {{"XDG_ACTIVATION_TOKEN", "wayland-token-9"}, {"DESKTOP_STARTUP_ID", "x_TIME1"}});
  status = third->wait_exit(Clock::now() + 30s);
  ASSERT_TRUE(status) << log("third.log");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  while (log("first.log").find("Single instance callback with 1 argument(s)") == std::string::npos &&
         Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(wait_until([&] { return main_startup_id() == "wayland-token-9"; }, deadline))
      << main_startup_id().value_or("none");

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  ASSERT_TRUE(first->wait_exit(Clock::now() + 20s));
  const std::string logs = log("first.log") + log("second.log") + log("third.log");
  EXPECT_NE(logs.find("Single instance callback with 4 argument(s)"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Processing deep link from CLI arg: vevozir://auth\n"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Single instance callback with 1 argument(s)"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Auth deep link missing valid desktop auth state"), std::string::npos) << logs;
  // Neither token nor state reaches any log of the program.
  for (const std::string& secret : {kToken, state, std::string(64, 'e')})
    EXPECT_EQ(logs.find(secret), std::string::npos) << secret << "\n" << logs;
  EXPECT_EQ(reports("desktop-callback", 2, Clock::now()).size(), 1u) << "the start link was handled as a sign-in";
}

// As a user's desktop does it: the real xdg-mime makes the program's entry the
// handler, and the real xdg-open in its generic mode (no desktop detected)
// runs the entry's Exec with the link; that launch hands it to the running
// program. The program's windows carry the class its entry names, so docks
// match them to the entry and its icon.
TEST_F(SignInEndToEnd, TheRealXdgOpenCarriesALinkAndTheWindowsHaveTheEntrysClass) {
  const auto deadline = Clock::now() + 90s;
  fs::remove(dir_.path() / "bin" / "xdg-mime");  // the real one, from PATH
  // The handler is set in the test's own configuration folder.
  const std::map<std::string, std::string> desktop = {{"XDG_CONFIG_HOME", (dir_.path() / "config").string()}};
  auto first = launch({}, "first.log", desktop);
  auto signin = reports("signin", 1, deadline);
  ASSERT_EQ(signin.size(), 1u) << log("first.log");
  const std::string state = signin[0]["state"]["value"];
  ASSERT_TRUE(wait_until([&] { return log("first.log").find("Deep links registered") != std::string::npos; },
                         deadline))
      << log("first.log");
  ASSERT_NE(log("first.log").find("Deep links registered successfully"), std::string::npos) << log("first.log");

  const std::string entry =
      read_file(dir_.path() / "data" / "applications" / "com.vaxo.security.development.desktop");
  const auto at = entry.find("\nStartupWMClass=");
  ASSERT_NE(at, std::string::npos) << entry;
  const std::size_t from = at + std::string_view("\nStartupWMClass=").size();
  const std::string entry_class = entry.substr(from, entry.find('\n', from) - from);
  EXPECT_EQ(entry_class, "com.vaxo.security.development");
  XWindows x;
  ASSERT_TRUE(x.ok());
  const auto windows = x.shown_by(first->pid());
  ASSERT_FALSE(windows.empty());
  for (unsigned long window : windows) {
    // WM_CLASS holds the instance name, then the class, each ended by a NUL.
    EXPECT_EQ(x.text(window, "WM_CLASS"), entry_class + '\0' + entry_class + '\0');
  }

  std::map<std::string, std::string> generic = desktop_environment(dir_.path(), service_.url);
  generic.insert(desktop.begin(), desktop.end());
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DE", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                           "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG"})
    generic[name] = "";
  generic["BROWSER"] = "/bin/false";  // a failed handler must not be hidden by a browser
  const std::string link = "vevozir://auth?token=" + kToken + "&desktop_state=" + state + "&origin=" + origin_;
  Child opener({"/usr/bin/xdg-open", link}, generic, dir_.path() / "xdg-open.log");
  auto status = opener.wait_exit(Clock::now() + 30s);
  ASSERT_TRUE(status) << "xdg-open did not end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n"
                                                              << log("xdg-open.log") << entry;
  auto callbacks = reports("desktop-callback", 1, deadline);
  ASSERT_EQ(callbacks.size(), 1u) << log("first.log") << log("xdg-open.log");
  EXPECT_EQ(callbacks[0], (Json{{"token", kToken}, {"desktop_state", state}}));

  ASSERT_EQ(::kill(first->pid(), SIGTERM), 0);
  EXPECT_TRUE(first->wait_exit(Clock::now() + 20s));
}

TEST_F(SignInEndToEnd, AKilledOwnerIsReplacedAndRacingLaunchesGiveOneWindow) {
  const auto deadline = Clock::now() + 90s;
  {
    auto crashed = launch({}, "crashed.log");
    ASSERT_EQ(reports("signin", 1, deadline).size(), 1u) << log("crashed.log");
    ASSERT_EQ(::kill(crashed->pid(), SIGKILL), 0);
    ASSERT_TRUE(crashed->wait_exit(Clock::now() + 20s));
  }
  ASSERT_TRUE(fs::exists(dir_.path() / "run" / "com.vaxo.security" / "instance-dev.sock"));

  auto a = launch({}, "a.log");
  auto b = launch({}, "b.log");
  // Exactly one of the two hands over and ends with 0; the other runs the window.
  Child* ended = nullptr;
  Child* running = nullptr;
  std::optional<int> status;
  while (!ended && Clock::now() < deadline) {
    if ((status = a->wait_exit(Clock::now()))) ended = a.get(), running = b.get();
    else if ((status = b->wait_exit(Clock::now()))) ended = b.get(), running = a.get();
    else std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(ended) << log("a.log") << log("b.log");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << log("a.log") << log("b.log");
  ASSERT_EQ(reports("signin", 2, deadline).size(), 2u) << log("a.log") << log("b.log");
  EXPECT_TRUE(process_alive(running->pid()));
  EXPECT_FALSE(running->wait_exit(Clock::now()));
  ASSERT_EQ(::kill(running->pid(), SIGTERM), 0);
  EXPECT_TRUE(running->wait_exit(Clock::now() + 20s));
}

}  // namespace
}  // namespace vaxo
