/*
 * Checks the helpers for OS error text, UTF-8 repair, JSON reading and writing, UUIDs and Base64,
 * mostly by tables that pair an input with its exact result. A refusal is a result whose ok() is
 * false, so most tests assert ok() before they look at the value. The table loops stream the input
 * into the message, so a failure names its row. For JSON syntax the library's own acceptor serves
 * as a second judge beside the tables.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/utf8.hpp"
#include "support/uuid.hpp"

namespace vaxo {
namespace {

// The wording is the system's own for the errno value, and the number is appended in decimal.
TEST(OsError, MessageThenCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
}

// A cut-off but so far correct sequence counts as one error: F0 9F 98 gives one replacement. A
// byte that cannot follow its lead ends the subpart at once: after F4 only 80 to 8F may come, so
// F4 90 80 80 gives four. Literals such as "a\xFF" "b" are split because the hex escape would
// otherwise take in the b.
TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string R(kReplacementChar);
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF" "b", "a" + R + "b"},
      {"\xE2\x82", R},                           // truncated 3-byte sequence: one subpart
      {"\xE2\x82" "A", R + "A"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // non-BMP
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                       // overlong lead is invalid on its own
      {"\xED\xA0\x80", R + R + R},               // surrogate: E D then two lone continuations
      {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
      {"\x80\x80", R + R},
      {"abcdefgh\xFFijklmnop", "abcdefgh" + R + "ijklmnop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    // Text is valid exactly when the repair leaves it unchanged, so one table serves both
    // functions and a valid row must list the same bytes twice.
    EXPECT_EQ(utf8_valid(c.in), c.in == c.out);
  }
}

// Only a number written as a non-negative integer counts. 80.0 and 1e2 are whole in value but are
// read as floating point, and 18446744073709551616, one above the 64-bit maximum, must give
// nothing instead of a rounded value.
TEST(Json, StrictUnsignedDecoding) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> u64;
  } cases[] = {
      {"80", 80},
      {"80.0", std::nullopt},
      {"1e2", std::nullopt},
      {"-1", std::nullopt},
      {"65536", 65536},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"\"5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parse_json(c.text);
    // Every row is valid JSON, so the refusal has to come from json_as_u64 and not from the
    // parser.
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(json_as_u64(*v), c.u64) << c.text;
  }
}

// A key that holds null is found by default, and the third argument makes it count as missing. A
// value that is not an object gives a null pointer as well.
TEST(Json, NullIsAbsentOnlyWhenAsked) {
  Json obj = Json::parse(R"({"a":null,"b":1})");
  EXPECT_NE(find_field(obj, "a"), nullptr);
  EXPECT_EQ(find_field(obj, "a", true), nullptr);
  EXPECT_EQ(find_field(obj, "c"), nullptr);
  EXPECT_EQ(find_field(Json::array(), "a"), nullptr);
}

// 128 open brackets are the deepest nesting the reader takes, and 129 are refused.
TEST(Json, NestingLimitAndTrailingGarbage) {
  std::string ok_depth = std::string(128, '[') + std::string(128, ']');
  std::string too_deep = std::string(129, '[') + std::string(129, ']');
  EXPECT_TRUE(parse_json(ok_depth).ok());
  EXPECT_FALSE(parse_json(too_deep).ok());
  // Brackets inside strings do not count.
  EXPECT_TRUE(parse_json("\"" + std::string(500, '[') + "\"").ok());
  // The escaped quote does not end the string, so the brackets after it are still text.
  EXPECT_TRUE(parse_json(R"({"a":"\"[[["})").ok());
  EXPECT_FALSE(parse_json("{} x").ok());
}

// RFC 8259 has no place for a raw NUL byte: outside a string it is not white
// space, inside one it is an unescaped control character. The library's lexer
// takes it for the end of the input, so the reader must refuse it itself.
TEST(Json, ANulByteAnywhereIsRefused) {
  using namespace std::string_literals;
  // The s suffix keeps the full length. As a plain C string "123\0" would stop at the NUL and be
  // tested as the valid number 123.
  const std::string refused[] = {
      "123\0"s, "\0"s, "\0 1"s, "[\0]"s, "[1\0]"s, "{\"a\":1}\0{\"b\":2}"s, "\"a\"\0\"b\""s, "true\0false"s,
      "{\"a\":1} \0"s, "\"a\0b\""s, "{\"a\0\":1}"s,
  };
  for (const std::string& text : refused) {
    auto parsed = parse_json(text);
    // The streamed text is evaluated only when the check fails, and then parsed holds a value, so
    // dump() has something to print.
    EXPECT_FALSE(parsed.ok()) << testing::PrintToString(text) << " read as " << parsed->dump();
    EXPECT_FALSE(parse_json_ordered(text).ok()) << testing::PrintToString(text);
    EXPECT_FALSE(json_well_formed(text)) << testing::PrintToString(text);
  }
  // The escaped form is a string holding U+0000.
  auto escaped = parse_json(R"(["a\u0000b"])");
  ASSERT_TRUE(escaped.ok()) << escaped.error();
  EXPECT_EQ((*escaped)[0].get<std::string>(), "a\0b"s);
}

// By default a later value replaces an earlier one. JsonKeys::Unique refuses the repeat even when
// both values are equal, and it compares keys within one object only. In the row with "y":{} the
// second x comes after a nested object has closed, so the outer object's keys must still be
// remembered there.
TEST(Json, RepeatedKeysLastWinsOrRefused) {
  EXPECT_EQ(parse_json(R"({"a":1,"a":2})").value(), (Json{{"a", 2}}));
  struct Case {
    const char* text;
    bool unique;
  } cases[] = {
      {R"({"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", false},
      {R"({"a":{"x":1},"b":{"x":1}})", true},  // the same key in two objects
      {R"({"a":{"x":1,"x":2}})", false},
      {R"([{"x":1},{"x":1,"y":{},"x":0}])", false},
      {R"({"a":{"b":{}},"b":1})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text, JsonKeys::Unique).ok(), c.unique) << c.text;
}

// The cheap check that guards what is spliced into a page's batch agrees with
// the reader: on a table of edge cases, and on every prefix and one-byte
// change of a realistic message.
TEST(Json, WellFormedAgreesWithTheReader) {
  struct Case {
    std::string text;
    bool well_formed;
  };
  // The row with 100000 brackets is well formed although parse_json stops at a depth of 128: this
  // check has no such limit.
  const std::vector<Case> cases = {
      {"0", true}, {" -0.5e+10 ", true}, {"1E9", true}, {"01", false}, {"1.", false}, {".5", false},
      {"-", false}, {"1e", false}, {"+1", false}, {"true", true}, {"tru", false}, {"nulls", false},
      {"", false}, {" ", false}, {"[]", true}, {"[1,]", false}, {"[,1]", false}, {"{}", true},
      {R"({"a":1,"b":[{}]})", true}, {R"({"a":1,})", false}, {R"({"a" 1})", false}, {R"({1:2})", false},
      {R"({"a":1]})", false}, {"[1}", false}, {"[[]", false}, {"[]]", false}, {"[] []", false},
      {std::string(100000, '[') + std::string(100000, ']'), true},
      {R"("\"\\\/\b\f\n\r\t\u00e9")", true}, {R"("\x")", false}, {R"("\u12")", false},
      {R"("\ud83d\ude00")", true}, {R"("\ud83d")", false}, {R"("\ude00")", false}, {R"("\ud83d\u0041")", false},
      {"\"tab\tinside\"", false}, {std::string("\"nul\0\"", 6), false}, {"\"unterminated", false},
      {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", true}, {"\"\xC0\xAF\"", false}, {"\"\xE0\x80\xAF\"", false},
      {"\"\xED\xA0\x80\"", false}, {"\"\xF4\x90\x80\x80\"", false}, {"\"\xFF\"", false}, {"\"\xC3\"", false},
      {"\xC3\xA9", false}, {"\"" + std::string(37, 'a') + "\xE2\x80\xA8" + std::string(20, 'b') + "\"", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_well_formed(c.text), c.well_formed) << c.text.substr(0, 40);
    // The library's acceptor is asked too, so a wrong entry in the table shows up as well as a
    // wrong answer.
    EXPECT_EQ(json_well_formed(c.text), Json::accept(c.text)) << c.text.substr(0, 40);
  }
  const std::string message = R"({"type":"stdout","data":"line one\nz\u00e9 \"q\" caf)"
                              "\xC3\xA9 \xF0\x9F\x98\x80 long enough to span several eight-byte words"
                              R"(\ud83d\ude00","n":[-1.5e3,0,true,null,{}]})";
  ASSERT_TRUE(json_well_formed(message));
  // The last round, with i equal to the size, takes the whole message as its prefix.
  for (std::size_t i = 0; i <= message.size(); ++i) {
    const std::string prefix = message.substr(0, i);
    EXPECT_EQ(json_well_formed(prefix), Json::accept(prefix)) << i;
    // The replacement bytes are JSON punctuation, characters of numbers and escapes, a control
    // character, and UTF-8 lead and continuation bytes.
    for (char b : std::string("\"\\{}[]:,0e-.u \x1F\x7F\x80\xBF\xC3\xED\xF0\xFF")) {
      std::string changed = message;
      // There is no byte at i when it equals the size, so that round changes the last byte again.
      changed[i == message.size() ? i - 1 : i] = b;
      EXPECT_EQ(json_well_formed(changed), Json::accept(changed)) << i << " " << int(static_cast<unsigned char>(b));
    }
  }
}

// Json writes its keys sorted, so alpha comes before zeta, while OrderedJson keeps the order of
// insertion. Invalid bytes come out as EF BF BD, where the library's default dump would throw.
TEST(Json, WritingReplacesInvalidUtf8AndKeepsDeclaredOrder) {
  Json sorted;
  sorted["zeta"] = 1;
  sorted["alpha"] = std::string("a\xFF" "b");
  EXPECT_EQ(dump_json(sorted), "{\"alpha\":\"a\xEF\xBF\xBD" "b\",\"zeta\":1}");
  OrderedJson record;
  record["type"] = "stdout";
  record["data"] = std::string("\xE2\x82");
  EXPECT_EQ(dump_json(record), "{\"type\":\"stdout\",\"data\":\"\xEF\xBF\xBD\"}");
}

TEST(Uuid, V4FormsAndParsing) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    Uuid u = Uuid::new_v4();
    EXPECT_EQ(u.version(), 4);
    // The top two bits of byte 8 hold the variant, which must be binary 10.
    EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
    std::string s = u.simple();
    EXPECT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(s).second);
    auto back = Uuid::parse(u.hyphenated());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, u);
  }
  // The accepted spellings all name this one value, and hyphenated() writes it back in lower case
  // without braces or prefix.
  const std::string hy = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  const char* accepted[] = {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                            "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                            "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"};
  for (const char* text : accepted) {
    auto u = Uuid::parse(text);
    ASSERT_TRUE(u.ok()) << text << ": " << u.error();
    EXPECT_EQ(u->hyphenated(), hy);
    EXPECT_EQ(u->version(), 4);
  }
  // The fragment is only searched for within the error text. Groups are counted from 0, so the
  // short last group is group 4.
  struct Bad {
    const char* text;
    const char* fragment;
  } rejected[] = {
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length"},
      {"67e55044-10b1-426f-9247bb680e5fe0c8", "invalid group count"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character"},
      {"", "invalid length"},
  };
  for (const auto& b : rejected) {
    auto u = Uuid::parse(b.text);
    ASSERT_FALSE(u.ok()) << b.text;
    EXPECT_NE(u.error().find(b.fragment), std::string::npos) << b.text << ": " << u.error();
  }
  // Parsing is not limited to version 4: the 1 that opens the third group, 11d1, is reported as it
  // stands.
  EXPECT_EQ(Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8")->version(), 1);
}

// Each byte string has just one accepted spelling. In "Zg==" the g is 32, binary 100000, whose
// four low bits are unused and zero; h is 33, so "Zh==" is refused although its used bits are the
// same.
TEST(Base64, StrictCanonicalDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"Zg", std::nullopt},      // padding missing
      {"Zg=", std::nullopt},
      {"Zh==", std::nullopt},    // unused bits not zero
      {"Zm9=", std::nullopt},
      {"Zm9v\n", std::nullopt},  // line break
      {"Zm 9v", std::nullopt},
      {"-_-_", std::nullopt},    // URL-safe alphabet
      {"Z===", std::nullopt},
      {"=Zg=", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    EXPECT_EQ(r.ok(), c.bytes.has_value()) << c.text;
    // When the two disagree the check above has already failed, and this guard keeps the missing
    // side from being read.
    if (r.ok() && c.bytes) {
      EXPECT_EQ(*r, *c.bytes) << c.text;
    }
  }
  // 36 is the character code of the dollar sign, and the offset counts from 0.
  EXPECT_EQ(base64_decode("Zm$v").error(), "Invalid symbol 36, offset 2.");
  // Lengths 0 to 4 cover each amount of padding, and the last string has an explicit length
  // because it starts with a NUL.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xFF\x10", 3)}) {
    EXPECT_EQ(*base64_decode(base64_encode(s)), s);
  }
}

}  // namespace
}  // namespace vaxo
