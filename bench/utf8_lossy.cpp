// Lossy UTF-8 conversion of process output next to a plain copy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "support/utf8.hpp"

namespace {

// Both benchmarks build their input here, and the fixed seed gives them identical bytes, so their
// byte rates compare directly. Whole lines are added until 1 MiB is reached, so the size slightly
// overshoots. The non-ASCII variant adds well-formed 2-, 3- and 4-byte characters to each line.
std::string sample(bool ascii_only) {
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < (1 << 20)) {
    s += "build step ok: compiled module ";
    s += std::to_string(rng());
    if (!ascii_only) s += " \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    s += '\n';
  }
  return s;
}

void BM_Utf8Lossy(benchmark::State& state) {
  std::string input = sample(state.range(0) == 0);
  std::string out;
  for (auto _ : state) {
    // The conversion appends, so without this the text would grow every iteration; clearing keeps
    // the capacity for reuse.
    out.clear();
    vaxo::utf8_lossy_append(out, input);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Utf8Lossy)->Arg(0)->Arg(1);

void BM_Memcpy(benchmark::State& state) {
  std::string input = sample(state.range(0) == 0);
  // Sized before the loop: memcpy needs the room, and no allocation is timed.
  std::string out(input.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_Memcpy)->Arg(0)->Arg(1);

}  // namespace
