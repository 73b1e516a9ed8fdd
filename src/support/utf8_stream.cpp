#include "support/utf8_stream.hpp"

#include <algorithm>
#include <cstring>

#include "support/utf8.hpp"

namespace vaxo {

namespace {

// Width of the sequence a carried lead byte starts (carried bytes always start
// with a valid lead of a multi-byte sequence).
std::size_t sequence_width(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  return 2;
}

// Decodes `n` bytes at `p` with nothing carried in: valid runs are copied,
// invalid subparts become U+FFFD, an unfinished sequence at the very end is
// carried.
void decode_plain(Utf8StreamState& state, const char* p, std::size_t n, std::string& out) {
  while (n > 0) {
    const Utf8Scan scan = utf8_scan(p, n);
    out.append(p, scan.valid_up_to);
    if (scan.complete) return;
    if (scan.error_len == 0) {
      // Ends inside a sequence that may still complete (at most 3 bytes).
      const std::size_t tail = n - scan.valid_up_to;
      std::memcpy(state.carried, p + scan.valid_up_to, tail);
      state.carried_len = static_cast<std::uint8_t>(tail);
      return;
    }
    out.append(kReplacementChar);
    const std::size_t skip = scan.valid_up_to + scan.error_len;
    p += skip;
    n -= skip;
  }
}

}  // namespace

bool decode_utf8_stream_chunk_into(Utf8StreamState& state, std::string_view chunk, std::string& out) {
  const std::size_t size_before = out.size();
  const char* p = chunk.data();
  std::size_t n = chunk.size();

  if (state.carried_len > 0) {
    // Complete (or reject) the carried sequence with the first bytes of the chunk.
    const std::size_t carried = state.carried_len;
    char buf[4];
    std::memcpy(buf, state.carried, carried);
    const std::size_t take = std::min(n, 4 - carried);
    std::memcpy(buf + carried, p, take);
    const std::size_t buf_len = carried + take;
    state.carried_len = 0;

    const Utf8Scan scan = utf8_scan(buf, buf_len);
    std::size_t consumed;
    if (scan.valid_up_to > 0) {
      // The carried sequence is complete and valid.
      const std::size_t width = sequence_width(static_cast<unsigned char>(buf[0]));
      out.append(buf, width);
      consumed = width - carried;
    } else if (scan.error_len == 0) {
      // Still unfinished: the chunk was shorter than the missing bytes.
      std::memcpy(state.carried, buf, buf_len);
      state.carried_len = static_cast<std::uint8_t>(buf_len);
      consumed = take;
    } else {
      out.append(kReplacementChar);
      consumed = scan.error_len > carried ? scan.error_len - carried : 0;
    }
    p += consumed;
    n -= consumed;
  }

  if (n > 0) decode_plain(state, p, n, out);
  return out.size() != size_before;
}

std::optional<std::string> decode_utf8_stream_chunk(Utf8StreamState& state, std::string_view chunk) {
  std::string out;
  out.reserve(chunk.size() + kReplacementChar.size());
  if (!decode_utf8_stream_chunk_into(state, chunk, out)) return std::nullopt;
  return out;
}

std::optional<std::string> flush_utf8_stream(Utf8StreamState& state) {
  if (state.carried_len == 0) return std::nullopt;
  state.carried_len = 0;
  return std::string(kReplacementChar);
}

}  // namespace vaxo
