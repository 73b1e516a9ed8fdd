// Incremental UTF-8 decoding of process output, in 4096-byte reads as the
// streamed commands and terminals read it, next to a plain copy of the same
// bytes, and decoding with JSON escaping in one pass (what a streamed
// command's event costs), on each block width the escaping has:
//   taskset -c 2 bench_stream_utf8 --benchmark_filter=DecodeEscape --benchmark_repetitions=9
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// Arg 0: ASCII-heavy build output; arg 1: output mixed with 2-, 3- and 4-byte
// characters (every chunk boundary can cut one).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>

#include "support/utf8_json.hpp"
#include "support/utf8_stream.hpp"

namespace {

constexpr std::size_t kChunk = 4096;

std::string sample(bool ascii_only) {
  std::mt19937 rng(42);
  std::string s;
  while (s.size() < (4 << 20)) {
    s += "[build] step ok: compiled module src/bridge/stream_lifecycle.cpp.o in ";
    s += std::to_string(rng() % 10000);
    s += "ms";
    if (!ascii_only) s += " \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80";
    s += '\n';
  }
  return s;
}

// What a reader does per chunk: one decoded string per read.
void BM_DecodeChunks(benchmark::State& state) {
  const std::string input = sample(state.range(0) == 0);
  for (auto _ : state) {
    vaxo::Utf8StreamState decoder;
    for (std::size_t at = 0; at < input.size(); at += kChunk) {
      auto text = vaxo::decode_utf8_stream_chunk(decoder, std::string_view(input).substr(at, kChunk));
      benchmark::DoNotOptimize(text);
    }
    benchmark::DoNotOptimize(vaxo::flush_utf8_stream(decoder));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_DecodeChunks)->Arg(0)->Arg(1);

// Decoding into one reused buffer: the decoder's own cost without allocation.
void BM_DecodeChunksInto(benchmark::State& state) {
  const std::string input = sample(state.range(0) == 0);
  std::string out;
  out.reserve(kChunk + 8);
  for (auto _ : state) {
    vaxo::Utf8StreamState decoder;
    for (std::size_t at = 0; at < input.size(); at += kChunk) {
      out.clear();
      vaxo::decode_utf8_stream_chunk_into(decoder, std::string_view(input).substr(at, kChunk), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_DecodeChunksInto)->Arg(0)->Arg(1);

// What a streamed command does per read: decoding and JSON escaping in one
// pass into the event's text, which the channel then keeps (one allocation).
// Arg 1: 0 for the widest blocks the machine has (32 bytes with AVX2), 1 for
// the 16-byte blocks other x86_64 machines take.
void BM_DecodeEscapeChunks(benchmark::State& state) {
  const std::string input = sample(state.range(0) == 0);
  vaxo::set_utf8_json_narrow_blocks(state.range(1) != 0);
  state.SetLabel(std::to_string(vaxo::utf8_json_block_width()) + "-byte blocks");
  for (auto _ : state) {
    vaxo::Utf8StreamState decoder;
    for (std::size_t at = 0; at < input.size(); at += kChunk) {
      std::string out;
      out.reserve(kChunk + kChunk / 8 + 256);  // as a streamed command reserves
      vaxo::decode_utf8_stream_chunk_json_into(decoder, std::string_view(input).substr(at, kChunk), out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  vaxo::set_utf8_json_narrow_blocks(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_DecodeEscapeChunks)->ArgsProduct({{0, 1}, {0, 1}});

void BM_MemcpyChunks(benchmark::State& state) {
  const std::string input = sample(state.range(0) == 0);
  std::string out(kChunk, '\0');
  for (auto _ : state) {
    for (std::size_t at = 0; at < input.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, input.size() - at);
      std::memcpy(out.data(), input.data() + at, n);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
}
BENCHMARK(BM_MemcpyChunks)->Arg(0)->Arg(1);

}  // namespace
