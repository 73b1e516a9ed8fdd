// The file bridge's line count and a ranged read near the end of a 1 GiB text
// file, next to a plain read-and-memchr loop and `wc -l` over the same file in
// the same run.
// The file is real text of lines of varying length, written once into a
// temporary folder and removed at exit; every run reads it from the page cache.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "bridge/files/file_bridge_read.hpp"
#include "support/json.hpp"

namespace {

constexpr std::uint64_t kFileSize = 1ull << 30;

struct BigFile {
  std::filesystem::path dir;
  std::string path;
  std::uint64_t lines = 0;

  BigFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vaxo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = (dir / "big.txt").string();
    // A 4 MiB block of log-like lines, 10 to 200 bytes each, ending on a newline.
    std::mt19937 rng(7);
    std::string block;
    std::uint64_t block_lines = 0;
    while (block.size() < (4u << 20) - 256) {
      std::size_t length = 10 + rng() % 190;
      std::string line = fmt::format("{:08} build step {} ", block_lines, rng());
      while (line.size() < length) line += static_cast<char>('a' + rng() % 26);
      line.resize(length);
      block += line;
      block += '\n';
      ++block_lines;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) std::abort();
    std::uint64_t written = 0;
    while (written + block.size() <= kFileSize) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
      written += block.size();
      lines += block_lines;
    }
    ::close(fd);
  }
  ~BigFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::uint64_t size() const { return std::filesystem::file_size(path); }
};

BigFile& big_file() {
  static BigFile file;
  return file;
}

// The yardstick: read 64 KiB chunks and count newlines with memchr.
std::uint64_t memchr_count(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::unique_ptr<char[]> buf(new char[64 * 1024]);
  std::uint64_t lines = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 64 * 1024);
    if (n <= 0) break;
    const char* p = buf.get();
    const char* end = p + n;
    while (const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      ++lines;
      p = static_cast<const char*>(hit) + 1;
    }
  }
  ::close(fd);
  return lines;
}

void BM_PlainMemchrLoop(benchmark::State& state) {
  BigFile& file = big_file();
  for (auto _ : state) {
    auto lines = memchr_count(file.path);
    if (lines != file.lines) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_PlainMemchrLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The system's own tool on the same file: `wc -l`, spawned and read back.
void BM_WcL(benchmark::State& state) {
  BigFile& file = big_file();
  const std::string command = "wc -l < '" + file.path + "'";
  for (auto _ : state) {
    FILE* out = ::popen(command.c_str(), "r");
    unsigned long long lines = 0;
    if (!out || std::fscanf(out, "%llu", &lines) != 1) state.SkipWithError("wc failed");
    if (out) ::pclose(out);
    if (lines != file.lines) state.SkipWithError("wrong count");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_WcL)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CountFileLines(benchmark::State& state) {
  BigFile& file = big_file();
  for (auto _ : state) {
    auto lines = vaxo::count_file_lines(file.path, file.size());
    if (!lines.ok() || *lines != file.lines) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_CountFileLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// The last 100 lines: above max_full, so no count; every earlier line is skipped.
void BM_RangedReadNearEnd(benchmark::State& state) {
  BigFile& file = big_file();
  vaxo::Json request = {{"type", "file_read"},
                        {"path", file.path},
                        {"range_start", file.lines - 99},
                        {"range_end", file.lines}};
  const vaxo::FileReadRequest typed = vaxo::decode_file_read_request(request).value();
  for (auto _ : state) {
    auto answer = vaxo::read_desktop_file(typed);
    if (!answer.ok() || answer->truncated) state.SkipWithError("bad answer");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_RangedReadNearEnd)->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole-file request above max_full: counted, then answered tooLarge.
void BM_WholeFileTooLarge(benchmark::State& state) {
  BigFile& file = big_file();
  const vaxo::FileReadRequest typed{file.path, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  for (auto _ : state) {
    auto answer = vaxo::read_desktop_file(typed);
    if (!answer.ok() || !answer->too_large) state.SkipWithError("bad answer");
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(file.size()));
}
BENCHMARK(BM_WholeFileTooLarge)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
