#pragma once
// For the benchmarks that run the real program: the loopback stand-in for the
// service (the shared test server: a page, the authorization endpoint
// approving everything, and "/signal", where the page posts a text and its
// answer is held until the benchmark releases it), and the program or a bare
// window as child processes, started as the end-to-end tests start it.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/desktop_run.hpp"
#include "fixtures/http_server.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

// Turns this thread's main loop until `done` holds; the benchmark fails after `limit`.
inline void iterate_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "benchmark timed out\n");
      std::exit(1);
    }
    g_main_context_iteration(nullptr, TRUE);
  }
}

class Service {
 public:
  struct Signal {
    std::string text;
    Clock::time_point at;
  };

  explicit Service(const std::string& page) : server_(vaxo::test::not_found_answer()) {
    server_.set_page("/", page);
    server_.set_page("/index.html", page);
    server_.set_page("/api/desktop/authorized-operation", R"({"approved":true})", "application/json");
    server_.hold("/signal");
  }

  int port() const { return server_.port(); }
  std::string origin() const { return server_.origin("localhost"); }

  // The next text the page posts to /signal (its answer stays held).
  Signal next_signal() {
    if (!server_.wait_for_requests_to("/signal", taken_ + 1, vaxo::test::deadline_in(std::chrono::seconds(60)))) {
      std::fprintf(stderr, "benchmark timed out\n");
      std::exit(1);
    }
    const auto request = server_.requests_for("/signal")[taken_++];
    return {request.body, request.received_at};
  }
  // Answers every held /signal with `text`.
  void release(const std::string& text) { server_.release(text); }
  // Answers what is held and skips the texts not taken yet.
  void forget() {
    release("stop");
    taken_ = server_.requests_for("/signal").size();
  }

 private:
  vaxo::test::HttpServer server_;
  std::size_t taken_ = 0;
};

// A child process with extra environment, its output discarded; stopped with
// its tree when dropped (SIGTERM, then SIGKILL after 10 s).
class Child : public vaxo::test::Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_overrides)
      : vaxo::test::Child(argv, env_overrides, "/dev/null") {
    if (pid() <= 0) {
      std::fprintf(stderr, "cannot start %s\n", argv.empty() ? "" : argv[0].c_str());
      std::exit(1);
    }
  }
  ~Child() { stop(); }
  void stop() { vaxo::test::Child::stop(std::chrono::seconds(10)); }
};

// The program as the benchmarks run it: the tests' environment in `home`,
// pointed at `url`, which is also the one allowed host.
inline std::map<std::string, std::string> program_env(const std::string& home, const std::string& url) {
  auto env = vaxo::test::desktop_environment(home, url);
  env["XDG_CONFIG_HOME"] = home + "/config";
  env["VAXO_ALLOWED_HOSTS"] = "localhost";
  return env;
}

}  // namespace bench
