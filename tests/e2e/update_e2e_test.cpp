// The update flow of the real program (development build) under Xvfb: a copy
// of the program, pointed at a loopback manifest and a package signed with a
// throwaway key, is driven through Help > "Check for Updates…" and both
// confirmations with real key presses, replaces itself and restarts as the
// new executable with the same arguments; a new executable that never shows a
// page is rolled back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/desktop_run.hpp"
#include "fixtures/minisign_key.hpp"
#include "fixtures/temp_dir.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using test::Child;
using test::desktop_environment;
using test::DevService;
using test::start_dev_service;
using test::wait_until;

// One xdotool command, bounded in time; true when it succeeded.
bool xdotool(std::vector<std::string> args, int seconds = 10) {
  args.insert(args.begin(), {"timeout", std::to_string(seconds), "xdotool"});
  return test::run_quietly(args);
}

// Focuses the visible window whose title matches `title`, then presses `keys`.
// A window can carry its title before it is mapped, and focusing it then
// fails: that is tried again until the deadline.
bool focus_and_press(const std::string& title, std::vector<std::string> keys = {}) {
  std::vector<std::string> args = {"search", "--sync", "--onlyvisible", "--name", title, "windowfocus", "--sync"};
  if (!keys.empty()) {
    args.push_back("key");
    args.insert(args.end(), keys.begin(), keys.end());
  }
  return wait_until([&] { return xdotool(args); }, Clock::now() + 30s);
}

// Focuses the dialog titled `title` once it is shown and presses Return,
// which chooses its first button.
bool confirm(const std::string& title) { return focus_and_press("^" + title + "$", {"Return"}); }

TEST(UpdateEndToEnd, MenuItemAndTwoConfirmationsInstallAndRestartTheNewExecutable) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
  TempDir dir;
  const fs::path app = dir.path() / "vaxo_security_desktop";
  fs::copy_file(test::kDesktopProgram, app);
  const std::string original = test::read_file_bytes(app.string());
  // The new version: an executable that answers --version, and otherwise says
  // with which arguments it was started and ends without showing a page.
  const fs::path marker = dir.path() / "restarted";
  const fs::path package = dir.path() / "package";
  std::ofstream(package) << "#!/bin/sh\n[ \"$1\" = --version ] && { echo 0.5.0; exit 0; }\n"
                         << "echo \"vaxo_security_desktop 0.5.0 $*\" > '" << marker.string() << "'\n";

  const fs::path pubkey = dir.path() / "pubkey";
  DevService service = start_dev_service({"--update-package", package.string(), "--update-version", "0.5.0",
                                          "--update-pubkey-out", pubkey.string()},
                                         dir.path() / "service.log");
  ASSERT_FALSE(service.url.empty()) << test::read_file_bytes((dir.path() / "service.log").string());
  const std::string& url = service.url;
  const std::string port = url.substr(17, url.size() - 18);

  const fs::path log = dir.path() / "desktop.log";
  auto env = desktop_environment(dir.path(), url);
  env["VAXO_DEV_UPDATER_ENDPOINTS"] = "http://127.0.0.1:" + port + "/update/manifest.json";
  env["VAXO_DEV_UPDATER_PUBKEY"] = test::read_file_bytes(pubkey.string());
  Child desktop({app.string(), "--name", "trial", "second arg"}, env, log);
  auto logs = [&] {
    return test::read_file_bytes(log.string()) + test::read_file_bytes((dir.path() / "service.log").string());
  };
  const auto deadline = Clock::now() + 90s;
  ASSERT_TRUE(wait_until([&] { return logs().find("Desktop page generation 1") != std::string::npos; }, deadline))
      << logs();

  // Help (Alt+H), its last item, Return. The menu may take a moment to open:
  // try again until the check has begun.
  bool checked = false;
  for (int attempt = 0; attempt < 5 && !checked; ++attempt) {
    ASSERT_TRUE(focus_and_press("^Orvane Dazorari"));
    xdotool({"key", "alt+h"});
    xdotool({"key", "Up", "Return"});
    checked = wait_until([&] { return logs().find("Update available: 0.5.0") != std::string::npos; }, Clock::now() + 5s);
    if (!checked) xdotool({"key", "Escape", "Escape"});
  }
  ASSERT_TRUE(checked) << logs();

  ASSERT_TRUE(confirm("Update Available")) << logs();  // "Download"
  ASSERT_TRUE(confirm("Ready to install")) << logs();  // "Install now"

  // The program ran its ordered exit and started the new executable in its
  // place, with the same arguments.
  auto status = desktop.wait_exit(deadline);
  ASSERT_TRUE(status) << logs();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }, deadline)) << logs();
  EXPECT_EQ(test::read_file_bytes(marker.string()), "vaxo_security_desktop 0.5.0 --name trial second arg\n") << logs();
  // The new executable ended without loading a page: the previous one, kept
  // until then, is put back.
  EXPECT_TRUE(wait_until([&] { return test::read_file_bytes(app.string()) == original; }, deadline));
  EXPECT_FALSE(fs::exists(dir.path() / ".vaxo_security_desktop.previous"));
  EXPECT_EQ(test::read_file_bytes((dir.path() / "data" / "com.vaxo.security" / "pending-desktop-update.json").string()),
            R"({"from":"0.4.0","target":"0.5.0"})");
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
  for (const auto& n : names) EXPECT_FALSE(n.starts_with(".update-")) << n;
  // Checked, re-checked before the download and again before the installation.
  // (The service reports each request on its standard output.)
  ::fcntl(service.output.get(), F_SETFL, O_NONBLOCK);
  std::string service_log;
  char buffer[4096];
  for (ssize_t n; (n = ::read(service.output.get(), buffer, sizeof buffer)) > 0;)
    service_log.append(buffer, static_cast<std::size_t>(n));
  std::size_t manifests = 0;
  for (std::size_t at = 0; (at = service_log.find("update manifest requested", at)) != std::string::npos; ++at)
    ++manifests;
  EXPECT_EQ(manifests, 3u) << service_log;
}

}  // namespace
}  // namespace vaxo
