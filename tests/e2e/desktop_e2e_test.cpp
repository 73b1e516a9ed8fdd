// The real program (development build) in a real window under Xvfb, pointed at
// a loopback stand-in for the service. A scenario page drives the bridge and
// reports every outcome to the service; the test reads the reports.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/desktop_run.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/x_windows.hpp"
#include "bridge/streams/stream_texts.hpp"
#include "bridge/terminals/terminal_texts.hpp"
#include "shell/agent/chat_window.hpp"
#include "support/json.hpp"
#include "support/unique_fd.hpp"

extern char** environ;

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::process_alive;
using test::Child;
using test::kDesktopProgram;
using test::read_file;
using test::desktop_environment;
using test::DevService;
using test::start_dev_service;
using test::reports_named;

class DesktopEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    fs::create_directories(dir_.path() / "files");
    reports_ = dir_.path() / "reports.jsonl";
    service_ = start_dev_service({"--page", VAXO_TEST_SOURCE_DIR "/tests/e2e/scenario.html", "--reports",
                                  reports_.string()},
                                 dir_.path() / "service.log");
    ASSERT_FALSE(service_.url.empty()) << read_file(dir_.path() / "service.log");
  }

  std::unique_ptr<Child> launch(const std::string& query, const std::map<std::string, std::string>& more_env = {}) {
    auto env = desktop_environment(dir_.path(), service_.url + query);
    env["VAXO_ALLOWED_HOSTS"] = "localhost";
    for (const auto& [name, value] : more_env) env[name] = value;
    return std::make_unique<Child>(std::vector<std::string>{kDesktopProgram}, env,
                                   dir_.path() / "desktop.log");
  }

  // Reports by name, waiting until `name` has arrived.
  std::optional<Json> report(const std::string& name, Clock::time_point deadline) {
    auto found = reports(name, 1, deadline);
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  // Every report of `name`, in order, once there are at least `count` of them.
  std::vector<Json> reports(const std::string& name, std::size_t count, Clock::time_point deadline) {
    return reports_named(reports_, name, count, deadline);
  }

  std::string logs() { return read_file(dir_.path() / "desktop.log") + read_file(dir_.path() / "service.log"); }

  TempDir dir_;
  fs::path reports_;
  DevService service_;
};

TEST_F(DesktopEndToEnd, MainRoadFromARealPage) {
  auto desktop = launch("?dir=" + (dir_.path() / "files").string());
  const auto deadline = Clock::now() + 90s;

  auto environment = report("environment", deadline);
  ASSERT_TRUE(environment) << logs();
  ASSERT_TRUE((*environment)[0]["ok"].get<bool>()) << environment->dump();
  EXPECT_EQ((*environment)[0]["value"], (*environment)[1]["value"]);
  EXPECT_EQ((*environment)[0]["value"].get<std::string>().size(), 36u);

  auto os = report("os", deadline);
  ASSERT_TRUE(os);
  EXPECT_EQ((*os)["value"]["platform"], "linux");
  EXPECT_EQ((*os)["value"]["lifecycle"]["previousExit"], "none");
  EXPECT_EQ((*os)["value"]["lifecycle"]["pageGeneration"], 1);

  // Each stream's text arrives whole and in order (the two pipes have no order
  // between them), the exit comes last, and the call resolves with null.
  auto stream = report("stream", deadline);
  ASSERT_TRUE(stream);
  EXPECT_EQ((*stream)["answer"], Json::parse(R"({"ok":true,"value":null})"));
  const Json& events = (*stream)["events"];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), Json::parse(R"({"type":"exit","exitCode":7})"));
  std::map<std::string, std::string> text;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) text[events[i]["type"]] += events[i]["data"].get<std::string>();
  EXPECT_EQ(text, (std::map<std::string, std::string>{{"stdout", "one\nthree\n"}, {"stderr", "two\n"}}));

  auto refused = report("refused", deadline);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["answer"], Json::parse(R"({"ok":false,"error":"Desktop operation was not authorized"})"));
  EXPECT_EQ((*refused)["events"], Json::array());

  auto file = report("file", deadline);
  ASSERT_TRUE(file);
  EXPECT_TRUE((*file)["written"]["ok"].get<bool>()) << file->dump();
  EXPECT_EQ(read_file(dir_.path() / "files" / "notes" / "hello.txt"), "bridge\nfile\n");
  EXPECT_TRUE((*file)["read"]["ok"].get<bool>()) << file->dump();
  EXPECT_NE((*file)["read"]["value"].dump().find("bridge"), std::string::npos) << file->dump();

  auto terminal = report("terminal", deadline);
  ASSERT_TRUE(terminal);
  EXPECT_EQ((*terminal)["created"], true) << terminal->dump();
  EXPECT_EQ((*terminal)["echoed"], true);
  EXPECT_EQ((*terminal)["killed"]["ok"], true);
  EXPECT_EQ((*terminal)["exitNotice"]["type"], "exit");

  // Replacing the page stops the command the old page started.
  auto sleeper = report("sleeper", deadline);
  ASSERT_TRUE(sleeper && sleeper->is_number_integer()) << logs();
  pid_t pid = sleeper->get<pid_t>();
  ASSERT_TRUE(report("phase2", deadline)) << logs();
  auto gone_by = Clock::now() + 10s;
  while (process_alive(pid) && Clock::now() < gone_by) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(pid)) << "the old page's command still runs";

  // An ordered exit records a clean receipt.
  ASSERT_EQ(::kill(desktop->pid(), SIGTERM), 0);
  auto status = desktop->wait_exit(Clock::now() + 20s);
  ASSERT_TRUE(status) << "the program did not end after SIGTERM\n" << logs();
  auto receipt = parse_json(read_file(dir_.path() / "data" / "com.vaxo.security" / "native-lifecycle.json"));
  ASSERT_TRUE(receipt) << logs();
  EXPECT_EQ((*receipt)["cleanExit"], true);
}

TEST_F(DesktopEndToEnd, PageRestartRunsTheOrderedExitAndAnExitCodeOutOfRangeExitsWithOne) {
  auto desktop = launch("?phase=process");
  const auto deadline = Clock::now() + 90s;

  auto first = report("first-launch", deadline);
  ASSERT_TRUE(first) << logs();
  // The restart went through the ordered exit: the next launch finds a clean receipt.
  auto second = report("second-launch", deadline);
  ASSERT_TRUE(second) << "the program did not come back after the restart\n" << logs();
  EXPECT_EQ((*second)["previousExit"], "clean") << second->dump();
  EXPECT_NE((*second)["launchId"], (*first)["launchId"]);

  auto status = desktop->wait_exit(Clock::now() + 30s);
  ASSERT_TRUE(status) << "the program did not exit\n" << logs();
  ASSERT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_NE(logs().find("Exit code 256 cannot be carried by this system"), std::string::npos) << logs();
}

// Closing the main window while the chat window is open ends the program
// through its ordered exit (the receipt says clean), and takes the chat with it.
TEST_F(DesktopEndToEnd, ClosingTheMainWindowEndsTheProgramWithTheChat) {
  test::XWindows x;
  ASSERT_TRUE(x.ok());
  auto desktop = launch("?chat=1", {{"VAXO_DEV_CHAT_URL", service_.url + "chat"}});
  const auto deadline = Clock::now() + 90s;
  auto opened = report("chat-opened", deadline);
  ASSERT_TRUE(opened) << logs();
  ASSERT_EQ(*opened, (Json{{"ok", true}, {"value", nullptr}})) << opened->dump();

  std::vector<unsigned long> shown;
  ASSERT_TRUE(test::wait_until([&] { return (shown = x.shown_by(desktop->pid())).size() == 2; }, deadline))
      << shown.size() << " windows\n" << logs();
  unsigned long main_window = 0;
  for (unsigned long w : shown)
    if (x.text(w, "_NET_WM_NAME") != std::string(kChatWindowTitle)) main_window = w;
  ASSERT_NE(main_window, 0u);
  x.request_close(main_window);

  auto status = desktop->wait_exit(Clock::now() + 30s);
  ASSERT_TRUE(status) << "the program kept running without its main window: "
                      << x.shown_by(desktop->pid()).size() << " window(s) shown\n" << logs();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  EXPECT_TRUE(x.shown_by(desktop->pid()).empty());
  std::string receipt;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "data"))
    if (entry.path().filename() == "native-lifecycle.json") receipt = read_file(entry.path());
  EXPECT_NE(receipt.find("\"cleanExit\":true"), std::string::npos) << receipt;
}

// With a descriptor limit the program cannot raise (hard and soft alike), a
// page opens terminal sessions until one is refused: the refusal comes from
// the program's reserve, while descriptors are left for its own work. Then a
// flood of calls of every kind, all at once: each one is answered (the web
// engine's messages to the page need descriptors too; without them answers
// are lost), new sessions and commands are refused with a clear text, the
// rest work. Once the sessions are closed, a terminal and a command work again.
TEST_F(DesktopEndToEnd, AtTheDescriptorLimitEveryCallIsAnsweredAndClosedSessionsGiveRoomBack) {
  auto env = desktop_environment(dir_.path(), service_.url + "?descriptors=1");
  env["VAXO_ALLOWED_HOSTS"] = "localhost";
  Child desktop({"/usr/bin/prlimit", "--nofile=1024:1024", kDesktopProgram}, env, dir_.path() / "desktop.log");
  const auto deadline = Clock::now() + 120s;

  auto sessions = report("descriptor-sessions", deadline);
  ASSERT_TRUE(sessions) << logs();
  EXPECT_GT((*sessions)["opened"].get<int>(), 0) << sessions->dump();
  EXPECT_EQ((*sessions)["refusal"], terminal_texts::kDescriptorsShort) << sessions->dump();

  auto flood = report("descriptor-flood", deadline);
  ASSERT_TRUE(flood) << logs();
  ASSERT_EQ(flood->size(), 100u);
  std::map<std::string, int> unanswered;
  for (const Json& call : *flood) {
    const std::string kind = call["kind"];
    SCOPED_TRACE(call.dump());
    if (call["error"] == "no answer") {
      ++unanswered[kind];
      continue;
    }
    if (kind == "version" || kind == "stat") {
      EXPECT_EQ(call["ok"], true);
    } else if (kind == "command" && call["ok"] == false) {
      EXPECT_EQ(call["error"], kStreamDescriptorsShortText);
      EXPECT_EQ(call["events"], Json::array());
    } else if (kind == "command") {
      EXPECT_EQ(call["events"].back(), Json::parse(R"({"type":"exit","exitCode":0})"));
    } else if (call["ok"] == false) {
      EXPECT_EQ(call["error"], terminal_texts::kDescriptorsShort);
    }
  }
  EXPECT_EQ(unanswered, (std::map<std::string, int>{})) << logs();

  auto after = report("descriptor-after", deadline);
  ASSERT_TRUE(after) << logs();
  EXPECT_EQ((*after)["terminal"]["created"], true) << after->dump();
  EXPECT_EQ((*after)["terminal"]["echoed"], true) << after->dump();
  EXPECT_EQ((*after)["command"]["answer"], Json::parse(R"({"ok":true,"value":null})")) << after->dump();
  EXPECT_EQ((*after)["command"]["events"],
            Json::parse(R"([{"type":"stdout","data":"again\n"},{"type":"exit","exitCode":0}])"));
  // The program itself never met the limit.
  EXPECT_EQ(logs().find("Too many open files"), std::string::npos) << logs();
  EXPECT_EQ(reports("error", 0, Clock::now()), std::vector<Json>{});
}

// The web engine's content processes under `root` (their name is cut to 15 characters).
std::vector<pid_t> web_processes_under(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string id = entry.path().filename();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    pid_t pid = std::stoi(id);
    name[pid] = line.substr(open + 1, close - open - 1);
    parent[pid] = std::stoi(line.substr(close + 4));
  }
  std::vector<pid_t> found;
  for (const auto& [pid, comm] : name) {
    if (comm != "WebKitWebProces") continue;
    for (pid_t p = parent[pid]; p > 1; p = parent.count(p) ? parent[p] : 0) {
      if (p == root) {
        found.push_back(pid);
        break;
      }
    }
  }
  return found;
}

// When the web process dies, the main window's document is gone: its commands
// stop as on a page replacement, and the window loads its page again, where
// the bridge and commands work as before.
TEST_F(DesktopEndToEnd, AKilledWebProcessStopsThePagesCommandsAndThePageComesBack) {
  auto desktop = launch("?crash=1");
  const auto deadline = Clock::now() + 90s;
  auto first = reports("crash-sleeper", 1, deadline);
  ASSERT_EQ(first.size(), 1u) << logs();
  const pid_t sleeper = first[0].get<pid_t>();
  ASSERT_TRUE(process_alive(sleeper));

  auto web = web_processes_under(desktop->pid());
  ASSERT_FALSE(web.empty()) << "no web process found";
  for (pid_t pid : web) ::kill(pid, SIGKILL);

  auto gone_by = Clock::now() + 10s;
  while (process_alive(sleeper) && Clock::now() < gone_by) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(sleeper)) << "the dead page's command still runs\n" << logs();

  // Reloaded: the bridge answers again in a newer page generation, and a new command runs.
  auto loads = reports("crash-load", 2, deadline);
  ASSERT_EQ(loads.size(), 2u) << logs();
  ASSERT_TRUE(loads[0].is_number_integer() && loads[1].is_number_integer()) << loads[1].dump();
  EXPECT_GT(loads[1].get<int>(), loads[0].get<int>());
  auto sleepers = reports("crash-sleeper", 2, deadline);
  ASSERT_EQ(sleepers.size(), 2u) << logs();
  EXPECT_TRUE(process_alive(sleepers[1].get<pid_t>()));
  EXPECT_EQ(reports("error", 0, Clock::now()), std::vector<Json>{});
}

}  // namespace
}  // namespace vaxo
