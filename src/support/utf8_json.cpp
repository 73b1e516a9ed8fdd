#include "support/utf8_json.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// x86_64 machines with AVX2 take 32-byte blocks, chosen once at run time; the
// rest of the program is built for the baseline processor.
#if defined(__x86_64__) && defined(__GNUC__)
#define VAXO_UTF8_JSON_AVX2 1
#include <immintrin.h>
#endif

#include "support/utf8.hpp"

namespace vaxo {

namespace {

// The escape of each ASCII byte that needs one (length 0: written as it is).
struct AsciiEscape {
  char text[7];
  std::uint8_t size;
};
constexpr auto kAsciiEscapes = [] {
  std::array<AsciiEscape, 128> table{};
  constexpr char kHex[] = "0123456789abcdef";
  for (unsigned c = 0; c < 0x20; ++c) table[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF], 0}, 6};
  table['\b'] = {{'\\', 'b'}, 2};
  table['\f'] = {{'\\', 'f'}, 2};
  table['\n'] = {{'\\', 'n'}, 2};
  table['\r'] = {{'\\', 'r'}, 2};
  table['\t'] = {{'\\', 't'}, 2};
  table['"'] = {{'\\', '"'}, 2};
  table['\\'] = {{'\\', '\\'}, 2};
  return table;
}();

// One block of bytes as two bit masks (bit k for byte k): ASCII bytes that
// need an escape (below 0x20, '"', '\\'), and bytes from 0x80 up.
struct BlockMasks {
  std::uint64_t escape;
  std::uint64_t high;
};

// 16-byte blocks: SSE2 where the build has it, byte by byte elsewhere.
struct NarrowBlocks {
  static constexpr std::size_t kWidth = 16;
  static BlockMasks masks(const char* p) {
#if defined(__SSE2__)
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
    // As signed bytes every byte from 0x80 up is below 0x20 too; `high` takes them out.
    const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
    const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
    const unsigned any = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, backslash))));
    return {any & ~high, high};
#else
    BlockMasks m{0, 0};
    for (unsigned k = 0; k < kWidth; ++k) {
      const auto c = static_cast<unsigned char>(p[k]);
      if (c >= 0x80) {
        m.high |= std::uint64_t{1} << k;
      } else if (kAsciiEscapes[c].size != 0) {
        m.escape |= std::uint64_t{1} << k;
      }
    }
    return m;
#endif
  }
};

#if defined(VAXO_UTF8_JSON_AVX2)
struct Avx2Blocks {
  static constexpr std::size_t kWidth = 32;
  __attribute__((target("avx2"))) static BlockMasks masks(const char* p) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const std::uint64_t high = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    const __m256i low = _mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v);
    const __m256i quote = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'));
    const __m256i backslash = _mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'));
    const std::uint64_t any =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(low, _mm256_or_si256(quote, backslash))));
    return {any & ~high, high};
  }
};
#endif

// Makes `out` `size` bytes long without writing the new bytes: the escaping
// writes them before anything reads them, and the final size is set at its
// end. Filling them with zeros first costs as much as a tenth of the pass.
void grow_uninitialized(std::string& out, std::size_t size) {
  out.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
}

enum class Unfinished { Replace, Carry };

// Writes `n` bytes at `src` into `out` escaped, with invalid subparts
// replaced. Returns how many bytes at the end were left unwritten: the start
// of an unfinished sequence when `unfinished` is Carry (at most 3), else 0.
//
// A block at a time: a block without specials is stored whole; in a block
// with escapes, the runs between them are stored (a full block store of which
// only the run is kept) and each escape is taken from the table, so the cost
// of an escape does not depend on a branch that guesses it.
template <class Blocks>
std::size_t escape_utf8_blocks(std::string& out, const char* src, std::size_t n, Unfinished unfinished) {
  constexpr std::size_t kEscapeBlock = Blocks::kWidth;
  // What writing one block may take: each of its bytes escaped (at most 6
  // bytes), and a block store from the last place.
  constexpr std::size_t kBlockRoom = 7 * kEscapeBlock;
  std::size_t pos = out.size();
  // The text as it is and some escapes; grown below when more are needed.
  grow_uninitialized(out, pos + n + n / 8 + kBlockRoom);
  char* dst = out.data();
  const auto room = [&](std::size_t want) {
    if (pos + want <= out.size()) return;
    grow_uninitialized(out, std::max(out.size() + out.size() / 2, pos + want));
    dst = out.data();
  };
  // Writes the ASCII bytes of the block at `at` below `end`, escaping those in
  // `escape`. Each run is stored as a whole block from its start, so up to
  // two blocks are read from `at`: straight from the input where it has them
  // (a copy would be stored and at once read back at another offset, which
  // stalls the load), else from a copy padded with zeros.
  alignas(kEscapeBlock) char block[2 * kEscapeBlock] = {};
  const auto write_block = [&](const char* at, std::uint64_t escape, unsigned end) {
    const char* from = at;
    if (static_cast<std::size_t>(src + n - at) < 2 * kEscapeBlock) {
      std::memcpy(block, at, kEscapeBlock);
      from = block;
    }
    room(kBlockRoom);
    unsigned start = 0;
    while (escape != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(escape));
      std::memcpy(dst + pos, from + start, kEscapeBlock);
      pos += k - start;
      const AsciiEscape& e = kAsciiEscapes[static_cast<unsigned char>(from[k])];
      std::memcpy(dst + pos, e.text, 6);
      pos += e.size;
      start = k + 1;
      escape &= escape - 1;
    }
    std::memcpy(dst + pos, from + start, kEscapeBlock);
    pos += end - start;
  };
  const auto replacement = [&] {
    room(kReplacementChar.size());
    std::memcpy(dst + pos, kReplacementChar.data(), kReplacementChar.size());
    pos += kReplacementChar.size();
  };

  std::size_t left = 0;
  std::size_t i = 0;
  while (i < n) {
    if (i + kEscapeBlock <= n) {
      const BlockMasks m = Blocks::masks(src + i);
      if ((m.escape | m.high) == 0) {
        room(kEscapeBlock);
        std::memcpy(dst + pos, src + i, kEscapeBlock);
        pos += kEscapeBlock;
        i += kEscapeBlock;
        continue;
      }
      // ASCII up to the first byte from 0x80 up, or the whole block.
      const unsigned end = m.high == 0 ? kEscapeBlock : static_cast<unsigned>(__builtin_ctzll(m.high));
      // The escapes below the first byte from 0x80 up (all when there is none).
      write_block(src + i, m.escape & ((m.high & (0 - m.high)) - 1), end);
      i += end;
      if (end == kEscapeBlock) continue;
    }
    const auto c = static_cast<unsigned char>(src[i]);
    if (c < 0x80) {
      // The last bytes, fewer than a block.
      room(6);
      const AsciiEscape& e = kAsciiEscapes[c];
      if (e.size == 0) {
        dst[pos++] = static_cast<char>(c);
      } else {
        std::memcpy(dst + pos, e.text, 6);
        pos += e.size;
      }
      ++i;
      continue;
    }
    // A multi-byte character, or the maximal invalid subpart starting here.
    const int width = utf8_lead_width(c);
    if (width == 0) {
      replacement();
      ++i;
      continue;
    }
    std::size_t k = 1;
    for (; k < static_cast<std::size_t>(width); ++k) {
      if (i + k >= n) break;
      const auto d = static_cast<unsigned char>(src[i + k]);
      if (!(k == 1 ? utf8_second_ok(c, d) : (d >= 0x80 && d <= 0xBF))) break;
    }
    if (k == static_cast<std::size_t>(width)) {
      room(4);
      std::memcpy(dst + pos, src + i, k);
      pos += k;
    } else if (i + k >= n && unfinished == Unfinished::Carry) {
      left = n - i;  // may still complete in the next chunk
    } else {
      replacement();
    }
    i += k;
  }
  out.resize(pos);
  return left;
}

using EscapeUtf8 = std::size_t (*)(std::string&, const char*, std::size_t, Unfinished);

std::size_t escape_utf8_narrow(std::string& out, const char* src, std::size_t n, Unfinished unfinished) {
  return escape_utf8_blocks<NarrowBlocks>(out, src, n, unfinished);
}

#if defined(VAXO_UTF8_JSON_AVX2)
// Everything the escaping calls is inlined here, so it is all built for AVX2.
__attribute__((target("avx2"), flatten)) std::size_t escape_utf8_avx2(std::string& out, const char* src,
                                                                       std::size_t n, Unfinished unfinished) {
  return escape_utf8_blocks<Avx2Blocks>(out, src, n, unfinished);
}
#endif

EscapeUtf8 widest_escape_utf8() {
#if defined(VAXO_UTF8_JSON_AVX2)
  __builtin_cpu_init();  // in case the first call comes before the runtime's own set-up
  if (__builtin_cpu_supports("avx2")) return escape_utf8_avx2;
#endif
  return escape_utf8_narrow;
}

std::atomic<EscapeUtf8>& escape_utf8_choice() {
  static std::atomic<EscapeUtf8> choice{widest_escape_utf8()};
  return choice;
}

std::size_t escape_utf8(std::string& out, const char* src, std::size_t n, Unfinished unfinished) {
  return escape_utf8_choice().load(std::memory_order_relaxed)(out, src, n, unfinished);
}

}  // namespace

void append_json_escaped_lossy(std::string& out, std::string_view bytes) {
  escape_utf8(out, bytes.data(), bytes.size(), Unfinished::Replace);
}

bool decode_utf8_stream_chunk_json_into(Utf8StreamState& state, std::string_view chunk, std::string& out) {
  const std::size_t size_before = out.size();
  const std::size_t consumed = resume_utf8_stream_carry(state, chunk, out);
  if (consumed < chunk.size()) {
    const std::size_t left = escape_utf8(out, chunk.data() + consumed, chunk.size() - consumed, Unfinished::Carry);
    std::memcpy(state.carried, chunk.data() + chunk.size() - left, left);
    state.carried_len = static_cast<std::uint8_t>(left);
  }
  return out.size() != size_before;
}

std::size_t utf8_json_block_width() {
#if defined(VAXO_UTF8_JSON_AVX2)
  if (escape_utf8_choice().load(std::memory_order_relaxed) == escape_utf8_avx2) return Avx2Blocks::kWidth;
#endif
  return NarrowBlocks::kWidth;
}

void set_utf8_json_narrow_blocks(bool narrow) {
  escape_utf8_choice().store(narrow ? escape_utf8_narrow : widest_escape_utf8(), std::memory_order_relaxed);
}

}  // namespace vaxo
