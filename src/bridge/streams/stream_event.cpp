#include "bridge/streams/stream_event.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/utf8.hpp"

namespace vaxo {

namespace {

constexpr std::size_t kBlock = 16;

// How many bytes at the start of the 16 at `p` need no escaping (below 0x20,
// '"' and '\\' do), 16 when none does.
inline std::size_t clean_prefix(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned c < 0x20, as a signed compare after flipping the top bit.
  const __m128i control = _mm_cmplt_epi8(_mm_xor_si128(v, _mm_set1_epi8(static_cast<char>(0x80))),
                                         _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80)));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
  return mask == 0 ? kBlock : static_cast<std::size_t>(__builtin_ctz(mask));
#else
  // Eight bytes at a time; "any byte" tests of this kind are exact.
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  for (std::size_t half = 0; half < kBlock; half += 8) {
    std::uint64_t x;
    std::memcpy(&x, p + half, sizeof x);
    if (((x - kOnes * 0x20) & ~x & kHighs) != 0 || has_zero(x ^ (kOnes * '"')) || has_zero(x ^ (kOnes * '\\'))) {
      for (std::size_t i = half;; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (c < 0x20 || c == '"' || c == '\\') return i;
      }
    }
  }
  return kBlock;
#endif
}

// Escapes one valid UTF-8 text straight into `out`'s buffer. Runs without
// special characters are found and copied sixteen bytes at a time.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* src = text.data();
  const std::size_t n = text.size();
  std::size_t pos = out.size();
  out.resize(pos + n + n / 8 + kBlock);  // the text and some escapes; grown below if needed
  char* dst = out.data();
  const auto room = [&](std::size_t want) {
    if (pos + want <= out.size()) return;
    out.resize(std::max(out.size() * 2, pos + want));
    dst = out.data();
  };
  std::size_t i = 0;
  while (i < n) {
    if (i + kBlock <= n) {
      const std::size_t clean = clean_prefix(src + i);
      room(kBlock);
      std::memcpy(dst + pos, src + i, kBlock);  // only the clean prefix is kept
      pos += clean;
      i += clean;
      if (clean == kBlock) continue;
    }
    const auto c = static_cast<unsigned char>(src[i++]);
    room(6);
    if (c >= 0x20 && c != '"' && c != '\\') {
      dst[pos++] = static_cast<char>(c);
      continue;
    }
    dst[pos++] = '\\';
    switch (c) {
      case '"': dst[pos++] = '"'; break;
      case '\\': dst[pos++] = '\\'; break;
      case '\b': dst[pos++] = 'b'; break;
      case '\f': dst[pos++] = 'f'; break;
      case '\n': dst[pos++] = 'n'; break;
      case '\r': dst[pos++] = 'r'; break;
      case '\t': dst[pos++] = 't'; break;
      default:
        dst[pos++] = 'u';
        dst[pos++] = '0';
        dst[pos++] = '0';
        dst[pos++] = kHex[c >> 4];
        dst[pos++] = kHex[c & 0xF];
    }
  }
  out.resize(pos);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  if (utf8_valid(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, utf8_lossy(text));
  }
  out.push_back('"');
}

std::string stream_event_json(const StreamEvent& event) {
  std::string out;
  out.reserve(event.text.size() + 40);
  switch (event.kind) {
    case StreamEvent::Kind::Stdout:
      out.append(R"({"type":"stdout","data":)");
      append_json_string(out, event.text);
      break;
    case StreamEvent::Kind::Stderr:
      out.append(R"({"type":"stderr","data":)");
      append_json_string(out, event.text);
      break;
    case StreamEvent::Kind::Exit:
      out.append(R"({"type":"exit","exitCode":)");
      out.append(fmt::format("{}", event.exit_code));
      break;
    case StreamEvent::Kind::Error:
      out.append(R"({"type":"error","message":)");
      append_json_string(out, event.text);
      break;
  }
  out.push_back('}');
  return out;
}

bool send_stream_event(Channel& channel, const StreamEvent& event) { return channel.send(stream_event_json(event)); }

SendResult send_stream_event(Channel& channel, const StreamEvent& event, const SendInterrupt& interrupt) {
  return channel.send_interruptible(stream_event_json(event), interrupt);
}

}  // namespace vaxo
