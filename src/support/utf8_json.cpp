#include "support/utf8_json.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/utf8.hpp"

namespace vaxo {

namespace {

constexpr std::size_t kEscapeBlock = 16;
// What writing one block may take: each of its bytes escaped (at most 6
// bytes), and a 16-byte store from the last place.
constexpr std::size_t kBlockRoom = 7 * kEscapeBlock;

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

// The 16 bytes at `p` as two bit masks: ASCII bytes that need an escape
// (below 0x20, '"', '\\'), and bytes from 0x80 up.
struct BlockMasks {
  unsigned escape;
  unsigned high;
};

inline BlockMasks block_masks(const char* p) {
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
  for (unsigned k = 0; k < kEscapeBlock; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    if (c >= 0x80) {
      m.high |= 1u << k;
    } else if (kAsciiEscapes[c].size != 0) {
      m.escape |= 1u << k;
    }
  }
  return m;
#endif
}

enum class Unfinished { Replace, Carry };

// Writes `n` bytes at `src` into `out` escaped, with invalid subparts
// replaced. Returns how many bytes at the end were left unwritten: the start
// of an unfinished sequence when `unfinished` is Carry (at most 3), else 0.
//
// Sixteen bytes at a time: a block without specials is stored whole; in a
// block with escapes, the runs between them are stored (a full 16-byte store
// of which only the run is kept) and each escape is taken from the table, so
// the cost of an escape does not depend on a branch that guesses it.
std::size_t escape_utf8(std::string& out, const char* src, std::size_t n, Unfinished unfinished) {
  std::size_t pos = out.size();
  // The text as it is and some escapes; grown below when more are needed.
  out.resize(pos + n + n / 8 + kBlockRoom);
  char* dst = out.data();
  const auto room = [&](std::size_t want) {
    if (pos + want <= out.size()) return;
    out.resize(std::max(out.size() + out.size() / 2, pos + want));
    dst = out.data();
  };
  // Writes the ASCII bytes of `block` below `end`, escaping those in `escape`.
  alignas(16) char block[2 * kEscapeBlock] = {};
  const auto write_block = [&](const char* at, unsigned escape, unsigned end) {
    std::memcpy(block, at, kEscapeBlock);
    room(kBlockRoom);
    unsigned start = 0;
    while (escape != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctz(escape));
      std::memcpy(dst + pos, block + start, kEscapeBlock);
      pos += k - start;
      const AsciiEscape& e = kAsciiEscapes[static_cast<unsigned char>(block[k])];
      std::memcpy(dst + pos, e.text, 6);
      pos += e.size;
      start = k + 1;
      escape &= escape - 1;
    }
    std::memcpy(dst + pos, block + start, kEscapeBlock);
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
      const BlockMasks m = block_masks(src + i);
      if ((m.escape | m.high) == 0) {
        room(kEscapeBlock);
        std::memcpy(dst + pos, src + i, kEscapeBlock);
        pos += kEscapeBlock;
        i += kEscapeBlock;
        continue;
      }
      // ASCII up to the first byte from 0x80 up, or the whole block.
      const unsigned end = m.high == 0 ? kEscapeBlock : static_cast<unsigned>(__builtin_ctz(m.high));
      write_block(src + i, m.escape & ((1u << end) - 1), end);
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

}  // namespace vaxo
