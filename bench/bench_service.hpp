#pragma once
// For the benchmarks that run the real program: a loopback stand-in for the
// service on the benchmark's own main loop (a page, the authorization endpoint
// approving everything, and "/signal", where the page posts a text and its
// answer is held until the benchmark releases it), and the program or a bare
// window as child processes, with the resident memory of a process tree.
#include <libsoup/soup.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fixtures/child_process.hpp"

namespace bench {

using Clock = std::chrono::steady_clock;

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

  explicit Service(std::string page) : page_(std::move(page)) {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, &Service::handle, this, nullptr);
    GError* error = nullptr;
    if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
      std::fprintf(stderr, "cannot listen: %s\n", error->message);
      std::exit(1);
    }
    GSList* uris = soup_server_get_uris(server_);
    port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }
  ~Service() { g_object_unref(server_); }

  int port() const { return port_; }
  std::string origin() const { return "http://localhost:" + std::to_string(port_); }

  // The next text the page posts to /signal (its answer stays held).
  Signal next_signal() {
    iterate_until([&] { return !signals_.empty(); });
    Signal s = signals_.front();
    signals_.pop_front();
    return s;
  }
  // Answers every held /signal with `text`.
  void release(const std::string& text) {
    for (SoupServerMessage* msg : held_) {
      soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, text.data(), text.size());
      soup_server_message_set_status(msg, 200, nullptr);
      soup_server_message_unpause(msg);
      g_object_unref(msg);
    }
    held_.clear();
  }
  void forget() {
    release("stop");
    signals_.clear();
  }

 private:
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<Service*>(data);
    const std::string p = path;
    auto answer = [&](const std::string& type, const std::string& body) {
      soup_server_message_set_response(msg, type.c_str(), SOUP_MEMORY_COPY, body.data(), body.size());
      soup_server_message_set_status(msg, 200, nullptr);
    };
    if (p == "/api/desktop/authorized-operation") {
      answer("application/json", R"({"approved":true})");
    } else if (p == "/signal") {
      SoupMessageBody* body = soup_server_message_get_request_body(msg);
      GBytes* bytes = soup_message_body_flatten(body);
      gsize size = 0;
      const char* data_ptr = static_cast<const char*>(g_bytes_get_data(bytes, &size));
      self->signals_.push_back({std::string(data_ptr ? data_ptr : "", size), Clock::now()});
      g_bytes_unref(bytes);
      self->held_.push_back(static_cast<SoupServerMessage*>(g_object_ref(msg)));
      soup_server_message_pause(msg);
    } else if (p == "/" || p == "/index.html") {
      answer("text/html; charset=utf-8", self->page_);
    } else {
      soup_server_message_set_status(msg, 404, nullptr);
    }
  }

  std::string page_;
  SoupServer* server_ = nullptr;
  int port_ = 0;
  std::deque<Signal> signals_;
  std::vector<SoupServerMessage*> held_;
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

  // Resident memory of the whole tree, in bytes.
  static std::size_t tree_rss(pid_t root) {
    std::size_t total = 0;
    for (pid_t p : vaxo::test::process_tree(root)) {
      std::ifstream status("/proc/" + std::to_string(p) + "/status");
      std::string line;
      while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) total += std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
    }
    return total;
  }
};

// The program as the benchmarks run it: a development build pointed at `url`.
inline std::map<std::string, std::string> program_env(const std::string& home, const std::string& url) {
  return {{"HOME", home},
          {"XDG_DATA_HOME", home + "/data"},
          {"XDG_CACHE_HOME", home + "/cache"},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"XDG_RUNTIME_DIR", home + "/run"},
          {"VAXO_DEV_URL", url},
          {"VAXO_ALLOWED_HOSTS", "localhost"}};
}

inline std::string make_home() {
  char pattern[] = "/tmp/vaxo-bench-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (!dir) std::exit(1);
  const std::string home = dir;
  g_mkdir_with_parents((home + "/run").c_str(), 0700);
  return home;
}

}  // namespace bench
