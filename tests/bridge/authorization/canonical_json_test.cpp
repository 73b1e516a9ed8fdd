// The canonical text behind operation digests: member order, string escapes and
// the number layout, checked against texts and digests computed independently.
#include <gtest/gtest.h>

#include <cmath>

#include "bridge/authorization/canonical_json.hpp"

namespace vaxo {
namespace {

// Returns marker text on failure so that the caller's comparison fails too. EXPECT is used because
// gtest's ASSERT macros need a function returning void.
std::string canonical_of(std::string_view json) {
  auto parsed = parse_json(json);
  EXPECT_TRUE(parsed.ok()) << json;
  if (!parsed) return "<parse error>";
  auto text = canonical_json(*parsed);
  EXPECT_TRUE(text.ok()) << json;
  return text ? *text : "<write error>";
}

// The parsed type picks the layout: 100 stays an integer, while 1e2 is a double and becomes 100.0.
// Doubles are written plainly from 0.00001 up to below 1e16, and with an exponent outside that
// range. One past the unsigned 64-bit maximum falls back to a double, and 9007199254740993.0 (2^53
// + 1) rounds to ...992.0, though the same digits without a fraction stay exact.
TEST(CanonicalJson, Numbers) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.50", "1.5"},
      {"1e2", "100.0"},
      {"100", "100"},
      {"-100", "-100"},
      {"0", "0"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"1.5e-7", "1.5e-7"},
      {"1e-5", "0.00001"},
      {"1.234e-6", "1.234e-6"},
      {"0.00001234", "0.00001234"},
      {"-0.0", "-0.0"},
      {"-0", "-0.0"},
      {"0.0", "0.0"},
      {"0.1", "0.1"},
      {"123.456e2", "12345.6"},
      {"1E+2", "100.0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"9007199254740993", "9007199254740993"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"5e-324", "5e-324"},
      {"-2.5e-300", "-2.5e-300"},
      {"123456789012345678901234567890", "1.2345678901234568e29"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(canonical_of(input), expected) << input;
}

TEST(CanonicalJson, StringsAndOrder) {
  EXPECT_EQ(canonical_of(R"("\u0000\u001f\b\t\n\f\r\"\\\/\u007f\u0080")"),
            "\"\\u0000\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\x7f\xC2\x80\"");
  // Hex digits come out in lower case whatever the input used, so 001B and 001b give one text.
  EXPECT_EQ(canonical_of(R"("\u000b\u001B")"), R"("\u000b\u001b")");
  EXPECT_EQ(canonical_of(R"("\ud83d\ude00 é")"), "\"\xF0\x9F\x98\x80 \xC3\xA9\"");
  // Members sort by bytes: the empty name first, A (0x41) before a (0x61), a before its extension
  // ab, and é (0xC3 0xA9) after z (0x7A).
  EXPECT_EQ(canonical_of(R"({"b":1,"é":2,"z":3,"A":4,"ab":5,"a":6,"":7})"),
            "{\"\":7,\"A\":4,\"a\":6,\"ab\":5,\"b\":1,\"z\":3,\"\xC3\xA9\":2}");
  // Sorting reaches objects inside arrays, but the array elements keep their order because it
  // carries meaning.
  EXPECT_EQ(canonical_of(R"( { "b" : [ 3 , 1 , { "y" : null , "x" : true } ] , "a" : false } )"),
            R"({"a":false,"b":[3,1,{"x":true,"y":null}]})");
}

TEST(OperationDigest, MatchesIndependentlyComputedDigests) {
  // {"b":1,"a":{"d":2,"c":[3,1]}} is hashed as {"a":{"c":[3,1],"d":2},"b":1}.
  auto example = parse_json(R"({"b":1,"a":{"d":2,"c":[3,1]}})");
  ASSERT_TRUE(example.ok());
  EXPECT_EQ(*operation_digest(*example), "5c260770072aa5cea35bfd8318e86b8710d2320a0f1bce7af4d02b30592e0d31");
  // Hashed as {"n":1.5,"type":"command"}, so this digest depends on both member order and number
  // layout.
  auto number = parse_json(R"({"type":"command","n":1.50})");
  ASSERT_TRUE(number.ok());
  EXPECT_EQ(*operation_digest(*number), "33aa61dc6a6e9c3d42622070f521255fb1a5dc993e8cf3adfd395cc73037c0fc");
}

// The values are built directly because JSON text cannot express NaN or infinity. 0xFF never
// occurs in UTF-8, and 0xC3 lacks its continuation byte.
TEST(OperationDigest, RefusesWhatHasNoCanonicalText) {
  EXPECT_EQ(operation_digest(Json{{"s", "\xFF"}}).error(), "Invalid Desktop operation");
  EXPECT_EQ(operation_digest(Json{{"\xC3", 1}}).error(), "Invalid Desktop operation");
  EXPECT_EQ(operation_digest(Json{{"n", std::nan("")}}).error(), "Invalid Desktop operation");
  EXPECT_EQ(operation_digest(Json::array({1, INFINITY})).error(), "Invalid Desktop operation");
}

TEST(ParseJsonExact, KeepsMinusZeroAndRefusesDeepNesting) {
  auto minus_zero = parse_json("[-0, 0, -0.0]");
  ASSERT_TRUE(minus_zero.ok());
  EXPECT_TRUE((*minus_zero)[0].is_number_float());
  // -0.0 == 0.0 is true, so only the sign bit shows that the minus survived.
  EXPECT_TRUE(std::signbit((*minus_zero)[0].get<double>()));
  EXPECT_TRUE((*minus_zero)[1].is_number_unsigned());
  // The nesting limit lies exactly between 128 and 129 levels; both texts are balanced, so depth
  // alone decides.
  EXPECT_FALSE(parse_json(std::string(129, '[') + std::string(129, ']')).ok());
  EXPECT_TRUE(parse_json(std::string(128, '[') + std::string(128, ']')).ok());
  EXPECT_FALSE(parse_json("{} x").ok());
}

}  // namespace
}  // namespace vaxo
