// Soak: the real program (development build) under Xvfb, pointed at a loopback
// stand-in for the service whose page runs streamed commands, terminals and
// file requests in a loop (bench/soak_page.html). Every 10 s the program's
// resident memory and open descriptors are sampled; after a warm-up (the first
// fifth of the run) both must stay flat. Not part of CI.
//
//   xvfb-run -a dbus-run-session -- build/test/bench/bench_soak
//   VAXO_SOAK_SECONDS=60 ...   a shorter run (default 600)
//
// Prints the samples; fails (SkipWithError) when, after the warm-up, the floor
// of memory grows by more than 10 % or that of the descriptor count by more
// than 4 between the first and the last quarter, or the page reports a failed round.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/desktop_run.hpp"
#include "fixtures/temp_dir.hpp"
#include "support/json.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vaxo::test::Child;

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

long descriptors(pid_t pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
  ::closedir(dir);
  return n;
}

// The latest value of report `name`, and whether any "failure" report came.
struct Reports {
  long rounds = 0;
  std::vector<std::string> failures;
};
Reports read_reports(const fs::path& file) {
  Reports r;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    auto parsed = vaxo::parse_json(line);
    if (!parsed) continue;
    if ((*parsed)["name"] == "rounds") r.rounds = (*parsed)["value"].get<long>();
    if ((*parsed)["name"] == "failure") r.failures.push_back(line);
  }
  return r;
}

void BM_Soak(benchmark::State& state) {
  const char* seconds_text = std::getenv("VAXO_SOAK_SECONDS");
  const auto duration = std::chrono::seconds(seconds_text ? std::atol(seconds_text) : 600);
  const auto sample_every = std::chrono::seconds(std::min<long>(10, std::max<long>(1, duration.count() / 20)));
  for (auto _ : state) {
    vaxo::TempDir dir;
    fs::create_directories(dir.path() / "files");
    const fs::path reports = dir.path() / "reports.jsonl";
    vaxo::test::DevService service = vaxo::test::start_dev_service(
        {"--page", VAXO_TEST_SOURCE_DIR "/bench/soak_page.html", "--reports", reports.string()}, dir.path() / "service.log");
    service.output.reset();  // its report of each request is not read here
    if (service.url.empty()) {
      return state.SkipWithError("the stand-in service did not start");
    }
    auto env = vaxo::test::desktop_environment(dir.path(), service.url + "?dir=" + (dir.path() / "files").string());
    env["VAXO_ALLOWED_HOSTS"] = "localhost";
    env["VAXO_LOG"] = "warn";
    std::optional<Child> program;
    program.emplace(std::vector<std::string>{vaxo::test::kDesktopProgram}, env, dir.path() / "desktop.log");
    const pid_t desktop = program->pid();

    struct Sample {
      long seconds, rss, fds, rounds;
    };
    std::vector<Sample> samples;
    const auto start = Clock::now();
    std::fprintf(stderr, "%8s %10s %6s %8s\n", "seconds", "rss KiB", "fds", "rounds");
    for (auto next = start + sample_every; Clock::now() - start < duration; next += sample_every) {
      std::this_thread::sleep_until(next);
      Sample s{std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count(), rss_kib(desktop),
               descriptors(desktop), read_reports(reports).rounds};
      if (s.rss < 0) break;  // the program is gone
      samples.push_back(s);
      std::fprintf(stderr, "%8ld %10ld %6ld %8ld\n", s.seconds, s.rss, s.fds, s.rounds);
    }
    const Reports final_reports = read_reports(reports);
    program.reset();
    service.child.reset();

    if (samples.size() < 10) return state.SkipWithError("the program ended early (see its log in the temp folder)");
    // Warm-up: the first fifth of the samples. Commands in flight hold
    // descriptors at the moment of a sample, so a window's lowest count is its
    // floor; a leak raises the floor of the last window over the first one.
    const std::size_t warm = samples.size() / 5;
    const std::size_t window = std::max<std::size_t>(2, (samples.size() - warm) / 4);
    auto floor_of = [&](std::size_t from) {
      long fds = samples[from].fds, rss = samples[from].rss;
      for (std::size_t i = from; i < from + window; ++i) {
        fds = std::min(fds, samples[i].fds);
        rss = std::min(rss, samples[i].rss);
      }
      return std::pair{fds, rss};
    };
    const auto [fds_first, rss_first] = floor_of(warm);
    const auto [fds_last, rss_last] = floor_of(samples.size() - window);
    long rss_max = 0, fds_max = 0;
    for (std::size_t i = warm; i < samples.size(); ++i) {
      rss_max = std::max(rss_max, samples[i].rss);
      fds_max = std::max(fds_max, samples[i].fds);
    }
    state.counters["rounds"] = static_cast<double>(final_reports.rounds);
    state.counters["rss_floor_first_kib"] = static_cast<double>(rss_first);
    state.counters["rss_floor_last_kib"] = static_cast<double>(rss_last);
    state.counters["rss_max_kib"] = static_cast<double>(rss_max);
    state.counters["fds_floor_first"] = static_cast<double>(fds_first);
    state.counters["fds_floor_last"] = static_cast<double>(fds_last);
    state.counters["fds_max"] = static_cast<double>(fds_max);
    if (!final_reports.failures.empty()) return state.SkipWithError(("a round failed: " + final_reports.failures[0]).c_str());
    if (final_reports.rounds == 0) return state.SkipWithError("the page completed no round");
    if (rss_last > rss_first + rss_first / 10) return state.SkipWithError("resident memory grew after the warm-up");
    if (fds_last > fds_first + 4) return state.SkipWithError("the descriptor count grew after the warm-up");
  }
}
BENCHMARK(BM_Soak)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
