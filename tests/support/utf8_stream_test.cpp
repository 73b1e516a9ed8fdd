#include "support/utf8_stream.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/json.hpp"
#include "support/utf8.hpp"
#include "support/utf8_json.hpp"

namespace vaxo {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// An independent lossy decoder written straight from the table of well-formed
// byte sequences: each maximal invalid subpart becomes one U+FFFD.
std::string reference_lossy(const std::string& in) {
  std::string out;
  const auto* b = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) len = 3, lo = 0xA0;
    else if (c == 0xED) len = 3, hi = 0x9F;
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) len = 4, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) len = 4, hi = 0x8F;
    else {
      out += R;
      ++i;
      continue;
    }
    std::size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      const unsigned char d = b[i + j];
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
    }
    if (j == len) {
      out.append(in, i, len);
    } else {
      out += R;
    }
    i += j;
  }
  return out;
}

struct Decoded {
  std::vector<std::optional<std::string>> per_chunk;
  std::optional<std::string> flush;
};

Decoded decode_chunks(const std::vector<std::string>& chunks) {
  Decoded d;
  Utf8StreamState state;
  for (const auto& c : chunks) d.per_chunk.push_back(decode_utf8_stream_chunk(state, c));
  d.flush = flush_utf8_stream(state);
  EXPECT_EQ(state.carried_len, 0);
  return d;
}

constexpr std::nullopt_t none = std::nullopt;

TEST(StreamUtf8, ChunkTable) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::optional<std::string>> expected;
    std::optional<std::string> flush;
  } cases[] = {
      {"plain text passes whole", {"hello", " world\n"}, {"hello", " world\n"}, none},
      {"3-byte char split 1+2", {"\xE2", "\x82\xAC"}, {none, "\xE2\x82\xAC"}, none},
      {"3-byte char split 2+1 with text", {"a\xE2\x82", "\xAC" "b"}, {"a", "\xE2\x82\xAC" "b"}, none},
      {"4-byte char over four chunks",
       {"\xF0", "\x9F", "\x98", "\x80"},
       {none, none, none, "\xF0\x9F\x98\x80"},
       none},
      {"4-byte char 2+1+1 then text",
       {"\xF0\x9F", "\x98", "\x80z"},
       {none, none, "\xF0\x9F\x98\x80z"},
       none},
      {"carried prefix then ASCII", {"\xE2\x82", "A"}, {none, R + "A"}, none},
      {"carried lead then bad second byte", {"\xE0", "\x80" "A"}, {none, R + R + "A"}, none},
      {"carried surrogate lead", {"\xED", "\xA0\x80"}, {none, R + R + R}, none},
      {"carried lead above U+10FFFF", {"\xF4", "\x90\x80\x80"}, {none, R + R + R + R}, none},
      {"empty chunk keeps the carry", {"\xE2", "", "\x82\xAC"}, {none, none, "\xE2\x82\xAC"}, none},
      {"ends inside: one carried byte", {"A\xF0"}, {"A"}, R},
      {"ends inside: two carried bytes", {"A\xF0\x9F"}, {"A"}, R},
      {"ends inside: three carried bytes", {"\xF0\x9F\x98"}, {none}, R},
      {"ends inside after several chunks", {"\xF0", "\x9F", "\x98"}, {none, none, none}, R},
      {"0xFF and 0xC0 in text", {"a\xFF" "b\xC0" "c"}, {"a" + R + "b" + R + "c"}, none},
      {"lone continuation byte", {"\x80"}, {R}, none},
      {"truncated sequence before text", {"\xE2\x82" "x"}, {R + "x"}, none},
      {"next chunk starts a new sequence", {"\xC3", "\xC3\xA9"}, {none, R + "\xC3\xA9"}, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode_chunks(c.chunks);
    EXPECT_EQ(d.per_chunk, c.expected);
    EXPECT_EQ(d.flush, c.flush);
    std::string all;
    for (const auto& s : c.chunks) all += s;
    std::string joined;
    for (const auto& s : d.per_chunk) joined += s.value_or("");
    joined += d.flush.value_or("");
    EXPECT_EQ(joined, reference_lossy(all));
  }
}

TEST(StreamUtf8, ValidChunkWithoutCarryIsTakenAsItIs) {
  Utf8StreamState state;
  std::string text(4096, 'x');
  text.replace(100, 4, "\xF0\x9F\x98\x80");
  EXPECT_EQ(decode_utf8_stream_chunk(state, text), text);
  std::string out = "prefix:";
  EXPECT_TRUE(decode_utf8_stream_chunk_into(state, "abc", out));
  EXPECT_EQ(out, "prefix:abc");
  EXPECT_FALSE(decode_utf8_stream_chunk_into(state, "\xE2", out));
  EXPECT_EQ(out, "prefix:abc");
}

// Up to `max_parts` parts, each one of `pieces` or, one time in `raw_one_in`,
// a random byte.
std::string random_fragments(std::mt19937& rng, const std::vector<std::string>& pieces, int max_parts,
                             unsigned raw_one_in) {
  std::string input;
  const int length = std::uniform_int_distribution<int>(0, max_parts)(rng);
  for (int i = 0; i < length; ++i) {
    if (rng() % raw_one_in == 0) {
      input.push_back(static_cast<char>(rng() & 0xFF));
    } else {
      input += pieces[rng() % pieces.size()];
    }
  }
  return input;
}

// Random bytes biased towards UTF-8 fragments, cut at random places: the
// chunks' texts and the flush always equal the one-shot lossy decoding, and no
// chunk's text ever splits a character.
TEST(StreamUtf8, AnyCutDecodesLikeOneShot) {
  std::mt19937 rng(20240611);
  const std::vector<std::string> pieces = {
      "a", "Z", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xED\x9F\xBF", "\xF4\x8F\xBF\xBF",
      "\xC3", "\xE2\x82", "\xF0\x9F\x98", "\x80", "\xBF", "\xC0", "\xC1", "\xF5", "\xFF", "\xE0\x80",
      "\xED\xA0\x80", "\xF0\x80", "\xF4\x90", "\xEF\xBF\xBD"};
  for (int round = 0; round < 20000; ++round) {
    const std::string input = random_fragments(rng, pieces, 24, 4);
    std::vector<std::string> chunks;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 6)(rng);
      chunks.push_back(input.substr(at, len));
      at += len;
    }
    Decoded d = decode_chunks(chunks);
    std::string joined;
    for (const auto& s : d.per_chunk) {
      if (s) {
        ASSERT_FALSE(s->empty());
        ASSERT_TRUE(utf8_valid(*s));
      }
      joined += s.value_or("");
    }
    joined += d.flush.value_or("");
    const std::string expected = utf8_lossy(input);
    ASSERT_EQ(expected, reference_lossy(input)) << "round " << round;
    ASSERT_EQ(joined, expected) << "round " << round;
  }
}

// The inside of the JSON string literal an independent writer makes of `text`.
std::string utf8_json_reference_escape(const std::string& text) {
  const std::string quoted = dump_json(Json(text));
  return quoted.substr(1, quoted.size() - 2);
}

// The escaping on each of its paths: the widest blocks the machine has, and
// the 16-byte blocks (forced here), which other x86_64 machines take.
class StreamUtf8Escaping : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    set_utf8_json_narrow_blocks(GetParam());
    if (GetParam()) {
      ASSERT_EQ(utf8_json_block_width(), 16u);
    }
  }
  void TearDown() override { set_utf8_json_narrow_blocks(false); }
};

INSTANTIATE_TEST_SUITE_P(Paths, StreamUtf8Escaping, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Narrow" : "Widest"; });

// Decoding and escaping in one pass gives, chunk by chunk, exactly the
// decoder's text as a JSON writer escapes it, and carries the same bytes.
// Long plain runs with specials at every offset exercise the blocks, their
// edges and a store that must not keep bytes past a special.
TEST_P(StreamUtf8Escaping, EscapingInOnePassMatchesDecodeThenEscape) {
  std::mt19937 rng(99);
  const std::vector<std::string> pieces = {
      "abcdefghijklmnopqrstu", "0123456789", "\n", "\"", "\\", "\t", "\x01", "\x1f", "\x7f", std::string(1, '\0'),
      "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xC3", "\xE2\x82", "\xF0\x9F\x98",
      "\x80", "\xC0", "\xFF", "\xE0\x80", "\xED\xA0\x80", "\xF4\x90", "\xEF\xBF\xBD"};
  for (int round = 0; round < 5000; ++round) {
    const std::string input = random_fragments(rng, pieces, 40, 5);
    Utf8StreamState plain_state;
    Utf8StreamState json_state;
    for (std::size_t at = 0; at < input.size();) {
      const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 70)(rng);
      const std::string chunk = input.substr(at, len);
      at += len;
      const std::optional<std::string> text = decode_utf8_stream_chunk(plain_state, chunk);
      std::string escaped = "<";
      ASSERT_EQ(decode_utf8_stream_chunk_json_into(json_state, chunk, escaped), text.has_value()) << "round " << round;
      ASSERT_EQ(escaped, "<" + utf8_json_reference_escape(text.value_or(""))) << "round " << round;
      ASSERT_EQ(std::string(json_state.carried, json_state.carried_len),
                std::string(plain_state.carried, plain_state.carried_len));
    }
    std::string whole = "<";
    append_json_escaped_lossy(whole, input);
    ASSERT_EQ(whole, "<" + utf8_json_reference_escape(reference_lossy(input))) << "round " << round;
  }
}

// Each special at every offset of a 32-byte block and across into the next,
// in a plain run longer than two blocks; each streamed cut through the
// special, so a carried sequence crosses a block edge as well.
TEST_P(StreamUtf8Escaping, SpecialAtEveryBlockOffsetMatchesReference) {
  const std::vector<std::string> specials = {
      "\n", "\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80",
      "\x80", "\xFF", "\xC3", "\xF0\x9F\x98", "\xE0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC3\n"};
  const std::string plain(80, 'x');
  for (const std::string& special : specials) {
    for (std::size_t at = 0; at <= 70; ++at) {
      const std::string input = plain.substr(0, at) + special + plain.substr(at);
      const std::string expected = utf8_json_reference_escape(reference_lossy(input));
      std::string whole;
      append_json_escaped_lossy(whole, input);
      ASSERT_EQ(whole, expected) << "special " << testing::PrintToString(special) << " at " << at;
      for (std::size_t cut = at; cut <= at + special.size(); ++cut) {
        Utf8StreamState state;
        std::string streamed;
        decode_utf8_stream_chunk_json_into(state, std::string_view(input).substr(0, cut), streamed);
        decode_utf8_stream_chunk_json_into(state, std::string_view(input).substr(cut), streamed);
        ASSERT_EQ(state.carried_len, 0);
        ASSERT_EQ(streamed, expected) << "special " << testing::PrintToString(special) << " at " << at << " cut " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace vaxo
