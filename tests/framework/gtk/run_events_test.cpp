// The application's life as a real process: start-up, set-up hook, run events
// and the ordered exit. Each case re-runs this test binary as a child that
// builds and runs an application, and reads what it printed and how it ended.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fixtures/test_admission.hpp"
#include "fixtures/webview_app.hpp"
#include "framework/gtk/gtk_app_host.hpp"
#include "framework/host/app.hpp"
#include "support/unique_fd.hpp"

// Each scenario travels through this environment: run_scenario copies it, adds the scenario's name
// and spawns the binary again, and in the child the initialiser of child_started finds the name
// and enters run_child. What the child prints and its wait status come back as a ChildResult,
// which the test compares with a table of cases. The plugin and the run handler print in the same
// form to one stream, so a single string shows the order between them.
extern char** environ;

namespace vaxo {
namespace {

constexpr const char* kChildVariable = "VAXO_FRAMEWORK_CHILD";

const char* kind_name(RunEventKind kind) {
  switch (kind) {
    case RunEventKind::Ready:
      return "Ready";
    case RunEventKind::ExitRequested:
      return "ExitRequested";
    case RunEventKind::Exit:
      return "Exit";
  }
  // Reached by a value outside the three enumerators. With no default case above, the compiler can
  // still warn when a new kind is left out.
  return "?";
}

class RecordingPlugin final : public Plugin {
 public:
  explicit RecordingPlugin(std::string scenario) : scenario_(std::move(scenario)) {}
  std::string name() const override { return "recorder"; }
  Status init(App&) override {
    std::printf("plugin init\n");
    // This error fails the build, so the child reports it and ends with 3 before any run event.
    if (scenario_ == "plugin_init_error") return err("nope");
    return {};
  }
  void on_run_event(App&, const RunEvent& event) override {
    std::printf("plugin %s %d\n", kind_name(event.kind), event.exit_code);
  }

 private:
  std::string scenario_;
};

// The child's whole life; never returns.
[[noreturn]] void run_child(const std::string& scenario) {
  FrameworkConfig config;
  config.product_name = "Child";
  config.identifier = "com.vaxo.security.test";
  config.assets = [](std::string_view path) -> std::optional<AssetResponse> {
    if (path != "/index.html") return std::nullopt;
    return AssetResponse{"<!doctype html><p>child</p>", "text/html", std::nullopt};
  };
  WindowConfig main;
  main.label = "main";
  main.title = "child";
  main.url = "app://localhost/index.html";
  config.windows.push_back(main);

  AppBuilder builder(test_admission_check);
  builder.ephemeral_web_data(true)
      .plugin(std::make_shared<RecordingPlugin>(scenario))
      .setup([scenario](App& app) -> Status {
        // Printing the count here pins an order: the configured window exists by the time the
        // set-up hook runs.
        std::printf("setup windows=%zu main=%d\n", app.windows().size(), app.window("main") ? 1 : 0);
        if (scenario == "setup_error") return err("boom");
        return {};
      });
  auto app = builder.build(config, gtk_app_host());
  if (!app) {
    std::printf("build failed: %s\n", app.error().c_str());
    // _exit skips the flushing of stdio, and stdout is a buffered pipe here, so without this the
    // text would be lost.
    std::fflush(stdout);
    _exit(3);
  }
  app->run([scenario](App& app, const RunEvent& event) {
    std::printf("handler %s %d\n", kind_name(event.kind), event.exit_code);
    // ExitRequested and Exit come through here as well; acting on them would start the scenario a
    // second time during the exit.
    if (event.kind != RunEventKind::Ready) return;
    if (scenario == "exit_from_worker") {
      // The thread holds its own copy of the App, since the handler's reference may be gone when
      // it runs.
      std::thread([app] { app.exit(7); }).detach();
    } else if (scenario == "last_window_closes") {
      (void)close_window(*app.window("main"));
    } else if (scenario == "restart") {
      // The variable set before the restart is inherited by the next run, which finds it here and
      // stops with 5 instead of restarting for ever.
      if (std::getenv("VAXO_FRAMEWORK_RESTARTED")) {
        std::printf("second run\n");
        std::fflush(stdout);
        _exit(5);
      }
      ::setenv("VAXO_FRAMEWORK_RESTARTED", "1", 1);
      std::thread([app] { app.restart(); }).detach();
    } else if (scenario == "terminated") {
      ::kill(::getpid(), SIGTERM);
    }
  });
}

// Nobody reads this value; its initialiser is run for its effect. In a child it goes to run_child
// before the test framework's main can start any test.
[[maybe_unused]] const bool child_started = [] {
  if (const char* scenario = std::getenv(kChildVariable)) run_child(scenario);
  return false;
}();

struct ChildResult {
  std::string out;
  std::string err;
  // The raw wait status, to be read with the W macros. On Linux the initial -1 does not count as a
  // normal exit.
  int status = -1;
};

ChildResult run_scenario(const std::string& scenario) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes at 1 and 2
  // lose the flag and stay open.
  EXPECT_EQ(::pipe2(out_pipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err_pipe, O_CLOEXEC), 0);
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]), err_read(err_pipe[0]), err_write(err_pipe[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.push_back(std::string(kChildVariable) + "=" + scenario);
  std::vector<char*> envp;
  // Pointers are taken after the last push_back, because a growing vector would move the strings
  // they point into.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  char* argv[] = {self.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  // The parent must drop its write ends, or the pipes would never report their end and the loop
  // would run to its deadline.
  out_write.reset();
  err_write.reset();

  ChildResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && std::chrono::steady_clock::now() < deadline) {
    // poll skips a negative descriptor, so a finished stream is left out while the other is still
    // read. Watching both keeps a child from blocking on a full pipe.
    pollfd fds[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, 200) <= 0) continue;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive with text still in the pipe, so it is read too; the end is the read
      // that returns nothing.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else {
        (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  if (out_open || err_open) ::kill(pid, SIGKILL);
  ::waitpid(pid, &result.status, 0);
  return result;
}

TEST(RunEvents, OrderedExitAndStartUpFailures) {
  struct Case {
    const char* scenario;
    int exit_code;
    const char* out;
    // Null leaves stderr unchecked.
    const char* err_contains;
  };
  const Case cases[] = {
      {"exit_from_worker", 7,
       "plugin init\nsetup windows=1 main=1\nplugin Ready 0\nhandler Ready 0\n"
       "plugin ExitRequested 7\nhandler ExitRequested 7\nplugin Exit 7\nhandler Exit 7\n",
       nullptr},
      {"last_window_closes", 0,
       "plugin init\nsetup windows=1 main=1\nplugin Ready 0\nhandler Ready 0\n"
       "plugin ExitRequested 0\nhandler ExitRequested 0\nplugin Exit 0\nhandler Exit 0\n",
       nullptr},
      {"terminated", 128 + SIGTERM,
       "plugin init\nsetup windows=1 main=1\nplugin Ready 0\nhandler Ready 0\n"
       "plugin ExitRequested 143\nhandler ExitRequested 143\nplugin Exit 143\nhandler Exit 143\n",
       nullptr},
      {"restart", 5,
       "plugin init\nsetup windows=1 main=1\nplugin Ready 0\nhandler Ready 0\n"
       "plugin ExitRequested 0\nhandler ExitRequested 0\nplugin Exit 0\nhandler Exit 0\n"
       "plugin init\nsetup windows=1 main=1\nplugin Ready 0\nhandler Ready 0\nsecond run\n",
       nullptr},
      {"setup_error", 1, "plugin init\nsetup windows=1 main=1\n", "Failed to setup app: boom\n"},
      {"plugin_init_error", 3, "plugin init\nbuild failed: plugin recorder failed to initialize: nope\n", nullptr},
  };
  for (const auto& c : cases) {
    ChildResult r = run_scenario(c.scenario);
    // The exit code means something only after a normal exit. For "terminated" this also shows
    // that SIGTERM became an ordered exit with 128 + 15 = 143 and did not kill the process.
    ASSERT_TRUE(WIFEXITED(r.status)) << c.scenario << " status " << r.status << "\n" << r.err;
    EXPECT_EQ(WEXITSTATUS(r.status), c.exit_code) << c.scenario << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.scenario;
    if (c.err_contains) {
      EXPECT_NE(r.err.find(c.err_contains), std::string::npos) << c.scenario << "\n" << r.err;
    }
  }
}

}  // namespace
}  // namespace vaxo
