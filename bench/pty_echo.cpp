// Echo round trip through a terminal: write one byte to `cat` running on a
// pty in raw mode, wait until that byte comes back.
//
//   BM_RawPtyCat      the bare pty: write(2) on the master, read(2) it back
//   BM_SessionCat     a terminal session: the input command (table lookup,
//                     writer lock, non-blocking write), the session's reader
//                     thread (poll, read, UTF-8 decode, JSON, delivery lock)
//                     and an onData channel that wakes the waiting caller
//
// Goal: the session's round trip at most 1.25 times the bare one (the last
// lines print the ratios of the medians). Both sides on one core:
//   taskset -c 1 bench_pty_echo --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/anchor_ratio.hpp"
#include "bridge/terminals/pty_commands.hpp"
#include "bridge/terminals/pty_manager.hpp"
#include "platform/command_shell.hpp"
#include "support/unique_fd.hpp"

namespace {

using namespace vaxo;

constexpr const char* kCat = "stty raw -echo; printf R; exec cat";

// On a shared machine the fastest repetition is the most faithful figure.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// --- bare pty ---------------------------------------------------------------

void read_exactly(int fd, char* buffer, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::read(fd, buffer, n);
    if (got <= 0) std::abort();
    buffer += got;
    n -= static_cast<std::size_t>(got);
  }
}

// `cat` in raw mode on a bare pty; the master is blocking.
struct BareCat {
  BareCat() {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) std::abort();
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) std::abort();
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, 0, 1);
    posix_spawn_file_actions_adddup2(&actions, 0, 2);
    const CommandShell shell = command_shell();
    char* argv[] = {const_cast<char*>(shell.program.c_str()), const_cast<char*>("-c"), const_cast<char*>(kCat),
                    nullptr};
    if (::posix_spawn(&pid, argv[0], &actions, &attr, argv, environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    char c;
    read_exactly(master.get(), &c, 1);  // "R": raw mode is on
  }
  ~BareCat() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  UniqueFd master;
  pid_t pid = -1;
};

void BM_RawPtyCat(benchmark::State& state) {
  BareCat cat;
  char c;
  for (auto _ : state) {
    if (::write(cat.master.get(), "x", 1) != 1) std::abort();
    read_exactly(cat.master.get(), &c, 1);
  }
}
BENCHMARK(BM_RawPtyCat)->UseRealTime()->ComputeStatistics("min", min_of);

// --- terminal session -------------------------------------------------------

// Counts the characters of output that have arrived and wakes the caller.
class WaitingChannel : public Channel {
 public:
  std::uint32_t id() const override { return 1; }
  bool send(std::string json_text) override {
    {
      std::lock_guard lock(mutex_);
      // A chunk is a JSON string: its content is what sits between the quotes.
      if (json_text.find("exitCode") == std::string::npos) received_ += json_text.size() - 2;
    }
    changed_.notify_one();
    return true;
  }
  void wait_for(std::size_t total) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return received_ >= total; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t received_ = 0;
};

void BM_SessionCat(benchmark::State& state) {
  PtyManager manager;
  auto channel = std::make_shared<WaitingChannel>();
  Result<Json> created =
      run_approved_pty_create(manager, {{"type", "pty_create"}, {"sessionId", "bench"}, {"command", kCat}}, channel);
  if (!created) {
    state.SkipWithError(created.error().c_str());
    return;
  }
  const Json input = {{"type", "pty_input"}, {"sessionId", "bench"}, {"data", "x"}};
  std::size_t expected = 1;
  channel->wait_for(expected);  // "R"
  for (auto _ : state) {
    if (!run_approved_pty_input(manager, input)) std::abort();
    channel->wait_for(++expected);
  }
  auto fields = manager.lock();
  stop_all_pty_sessions(*fields);
}
BENCHMARK(BM_SessionCat)->UseRealTime()->ComputeStatistics("min", min_of);

// For reading the two above: the bare pty read by a thread of its own that
// hands each byte to the waiting caller. The hand-off between two threads is
// what any reader thread costs; the session adds its own work on top of it.
void BM_RawPtyCatReaderThread(benchmark::State& state) {
  BareCat cat;
  WaitingChannel handoff;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::read(cat.master.get(), buffer, sizeof buffer);
      if (n <= 0 || stop) return;
      handoff.send(std::string(static_cast<std::size_t>(n) + 2, '"'));
    }
  });
  std::size_t expected = 0;
  for (auto _ : state) {
    if (::write(cat.master.get(), "x", 1) != 1) std::abort();
    handoff.wait_for(++expected);
  }
  stop = true;
  if (::write(cat.master.get(), "x", 1) != 1) std::abort();
  reader.join();
}
BENCHMARK(BM_RawPtyCatReaderThread)->UseRealTime()->ComputeStatistics("min", min_of);

}  // namespace

int main(int argc, char** argv) {
  return vaxo::bench::run_with_anchor_ratios(
      argc, argv,
      {{"BM_SessionCat", {"BM_RawPtyCat"}, "session / bare pty (goal <= 1.25)"},
       {"BM_RawPtyCatReaderThread", {"BM_RawPtyCat"}, "reader-thread hand-off alone / bare pty"}});
}
