// read_local_file on a picked 256 MiB file, as the command answers it: the
// payload's JSON text handed to the page's responder. Reports the process's
// peak resident memory next to the file's and the answer's size: the content
// is held once as bytes and once as base64 text, so the peak stays near
// file + answer above the baseline, whatever the file's size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bridge/files/local_files.hpp"
#include "framework/ipc/ipc.hpp"

namespace {

constexpr std::size_t kFileSize = 256u << 20;

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

struct PickedFile {
  std::filesystem::path dir;
  std::string path;
  vaxo::SelectedLocalFiles grants;

  PickedFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vaxo-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    path = (dir / "large.bin").string();
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(11);
    std::string block(1u << 20, '\0');
    for (std::size_t written = 0; written < kFileSize; written += block.size()) {
      for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
        std::uint64_t v = rng();
        std::memcpy(block.data() + i, &v, 8);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    out.close();
    auto picked = vaxo::pick_local_files([&] { return std::vector<vaxo::PickedEntry>{path}; }, grants);
    if (!picked.ok()) std::abort();
  }
  ~PickedFile() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_ReadLocalFile256MiB(benchmark::State& state) {
  static PickedFile file;
  const double baseline = peak_rss_mib();
  std::size_t answer_bytes = 0;
  for (auto _ : state) {
    auto text = vaxo::read_local_file_payload(file.path, false, file.grants);
    if (!text.ok()) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    answer_bytes = text->size();
    // The dispatcher hands the text on as it is.
    vaxo::Responder responder("read_local_file", [&](bool, std::string json) { benchmark::DoNotOptimize(json.data()); });
    responder.resolve_json_text(std::move(*text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
  state.counters["file_MiB"] = static_cast<double>(kFileSize) / (1 << 20);
  state.counters["answer_MiB"] = static_cast<double>(answer_bytes) / (1 << 20);
  state.counters["baseline_peak_rss_MiB"] = baseline;
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ReadLocalFile256MiB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
