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

std::size_t resume_utf8_stream_carry(Utf8StreamState& state, std::string_view chunk, std::string& out) {
  if (state.carried_len == 0) return 0;
  const std::size_t carried = state.carried_len;
  char buf[4];
  std::memcpy(buf, state.carried, carried);
  const std::size_t take = std::min(chunk.size(), 4 - carried);
  std::memcpy(buf + carried, chunk.data(), take);
  const std::size_t buf_len = carried + take;
  state.carried_len = 0;

  const Utf8Scan scan = utf8_scan(buf, buf_len);
  if (scan.valid_up_to > 0) {
    // The carried sequence is complete and valid.
    const std::size_t width = sequence_width(static_cast<unsigned char>(buf[0]));
    out.append(buf, width);
    return width - carried;
  }
  if (scan.error_len == 0) {
    // Still unfinished: the chunk was shorter than the missing bytes.
    std::memcpy(state.carried, buf, buf_len);
    state.carried_len = static_cast<std::uint8_t>(buf_len);
    return take;
  }
  out.append(kReplacementChar);
  return scan.error_len > carried ? scan.error_len - carried : 0;
}

bool decode_utf8_stream_chunk_into(Utf8StreamState& state, std::string_view chunk, std::string& out) {
  const std::size_t size_before = out.size();
  const std::size_t consumed = resume_utf8_stream_carry(state, chunk, out);
  if (consumed < chunk.size()) decode_plain(state, chunk.data() + consumed, chunk.size() - consumed, out);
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
