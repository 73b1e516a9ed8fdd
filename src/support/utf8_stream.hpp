#pragma once
// Incremental UTF-8 decoding of process and terminal output.
//
// Output arrives in chunks cut anywhere, also inside a character. The decoder
// hands out every character a chunk completes and carries the start of an
// unfinished one (at most 3 bytes) to the next chunk, so no character is ever
// split between two events. Bad bytes never fail: each maximal invalid subpart
// becomes one U+FFFD, and an unfinished character at the end of the stream
// becomes one U+FFFD at the flush. Over a whole stream, the chunks' texts
// followed by the flush equal utf8_lossy() of all the bytes at once, however
// the bytes were cut.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo {

// One per output stream (stdout, stderr, a terminal session).
struct Utf8StreamState {
  std::uint8_t carried_len = 0;  // 0 to 3
  char carried[3] = {};          // the start of an unfinished sequence
};

// The first step of a chunk: completes (or rejects) the sequence carried in
// `state` with the chunk's first bytes, appending that character or one
// U+FFFD to `out` (neither needs escaping anywhere). Returns how many bytes
// of the chunk it consumed; the rest is decoded as fresh text.
std::size_t resume_utf8_stream_carry(Utf8StreamState& state, std::string_view chunk, std::string& out);

// Appends the text that `chunk` completes to `out`; true when anything was
// appended. The hot path: valid text is scanned and copied once.
bool decode_utf8_stream_chunk_into(Utf8StreamState& state, std::string_view chunk, std::string& out);

// The text that `chunk` completes; none when it completes no character.
std::optional<std::string> decode_utf8_stream_chunk(Utf8StreamState& state, std::string_view chunk);

// At the end of the stream: one U+FFFD when bytes were carried, else none. The
// state is empty afterwards.
std::optional<std::string> flush_utf8_stream(Utf8StreamState& state);

}  // namespace vaxo
