#pragma once
// Bytes of process output straight to the inside of a JSON string literal, in
// one pass: UTF-8 is checked and the text escaped while it is copied.
//
// Escaped are the quotation mark, the backslash and the control characters
// below U+0020 (\b \f \n \r \t, else \u00XX in lower-case hex); every other
// character, non-ASCII included, is written as it is. Each maximal invalid
// subpart becomes one U+FFFD, exactly as utf8_lossy() and the incremental
// decoder (utf8_stream.hpp) replace it, so the text is theirs, escaped.

#include <string>
#include <string_view>

#include "support/utf8_stream.hpp"

namespace vaxo {

// Appends the escaped text of `bytes` to `out` (no quotes). An unfinished
// sequence at the end becomes one U+FFFD.
void append_json_escaped_lossy(std::string& out, std::string_view bytes);

// decode_utf8_stream_chunk_into(), with the text appended escaped: the
// characters `chunk` completes, an unfinished one carried in `state`. True when
// anything was appended.
bool decode_utf8_stream_chunk_json_into(Utf8StreamState& state, std::string_view chunk, std::string& out);

// The block width the escaping uses now: 32 bytes on x86_64 with AVX2, else 16.
std::size_t utf8_json_block_width();
// For tests: true makes the escaping use 16-byte blocks where wider ones are
// available, false gives back the widest. The text is the same either way.
void set_utf8_json_narrow_blocks(bool narrow);

}  // namespace vaxo
