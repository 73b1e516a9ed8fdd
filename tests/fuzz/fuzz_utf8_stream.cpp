// The incremental UTF-8 decoder against one-shot conversion: the first bytes
// choose where the stream is cut, the rest is the stream. Whatever the cuts,
// the chunks' texts plus the flush equal utf8_lossy() of all the bytes, each
// chunk's text is valid UTF-8 on its own, and the carried state stays in bounds.
// Decoding and escaping in one pass (on each block width) gives each chunk's
// text exactly as a JSON writer escapes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/utf8_json.hpp"
#include "support/utf8_stream.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t cut_count = data[0] % 16;
  if (size < 1 + cut_count) return 0;
  const std::uint8_t* cuts = data + 1;
  std::string_view stream(reinterpret_cast<const char*>(data + 1 + cut_count), size - 1 - cut_count);

  std::vector<std::string_view> chunks;
  std::string_view rest = stream;
  for (std::size_t i = 0; i <= cut_count; ++i) {
    std::size_t take = i < cut_count ? std::min<std::size_t>(cuts[i], rest.size()) : rest.size();
    chunks.push_back(rest.substr(0, take));
    rest.remove_prefix(take);
  }

  vaxo::Utf8StreamState state;
  std::string incremental;
  for (std::string_view chunk : chunks) {
    auto text = vaxo::decode_utf8_stream_chunk(state, chunk);
    if (state.carried_len > 3) std::abort();
    if (text) {
      if (text->empty() || !vaxo::utf8_valid(*text)) std::abort();
      incremental += *text;
    }
  }
  if (auto tail = vaxo::flush_utf8_stream(state)) incremental += *tail;
  if (state.carried_len != 0) std::abort();
  if (incremental != vaxo::utf8_lossy(stream)) std::abort();

  // The appending form agrees with the returning one.
  vaxo::Utf8StreamState again;
  std::string appended;
  vaxo::decode_utf8_stream_chunk_into(again, stream, appended);
  if (auto tail = vaxo::flush_utf8_stream(again)) appended += *tail;
  if (appended != incremental) std::abort();

  for (const bool narrow : {false, true}) {
    vaxo::set_utf8_json_narrow_blocks(narrow);
    vaxo::Utf8StreamState plain_state;
    vaxo::Utf8StreamState json_state;
    for (std::string_view chunk : chunks) {
      auto text = vaxo::decode_utf8_stream_chunk(plain_state, chunk);
      std::string escaped;
      if (vaxo::decode_utf8_stream_chunk_json_into(json_state, chunk, escaped) != text.has_value()) std::abort();
      const std::string quoted = vaxo::dump_json(vaxo::Json(text.value_or("")));
      if (escaped != quoted.substr(1, quoted.size() - 2)) std::abort();
    }
  }
  vaxo::set_utf8_json_narrow_blocks(false);
  return 0;
}
