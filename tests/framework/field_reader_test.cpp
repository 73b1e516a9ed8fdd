/*
 * Checks how a FieldReader turns the members of one JSON object into typed values, and which of
 * its four failure texts a bad member yields. The tests supply their own texts, so an error string
 * alone identifies the check that fired. For the integer reads, outcome() folds value and error
 * into one string, so one comparison covers both.
 */
#include "framework/field_reader.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vaxo {
namespace {

// Texts that name the fault and the key, so each case shows which one fired.
const FieldTexts& naming_texts() {
  // Filled by position: missing, wrong type, out of range, not an object. The middle two share a
  // signature, so swapping them would still compile.
  static const FieldTexts texts{
      [](std::string_view key) { return fmt::format("missing {}", key); },
      [](std::string_view key, FieldKind, const Json&) { return fmt::format("type {}", key); },
      [](std::string_view key, FieldKind, const Json&) { return fmt::format("range {}", key); },
      [](std::string_view key) { return fmt::format("object {}", key); },
  };
  return texts;
}

std::string outcome(const Result<std::uint16_t>& r) { return r ? std::to_string(*r) : r.error(); }
std::string outcome(const Result<std::optional<std::int64_t>>& r) {
  // A present 0 prints "0": the inner test asks whether the optional holds a value, not what it
  // is.
  return !r ? r.error() : *r ? std::to_string(**r) : "none";
}

TEST(FieldReader, IntegersAreStrictAndTellTypeFromRange) {
  // 65535 is the uint16 limit and 9223372036854775808 is 2^63, one past the int64 limit. 80.0 and
  // 1e2 are whole, but written as floats they fail on type, not range.
  const Json args = parse_json(R"({"max":65535,"over":65536,"neg":-1,"float":80.0,"exp":1e2,"text":"1",
                                  "null":null,"big":9223372036854775808,"small":-9223372036854775808})")
                        .value();
  const FieldReader fields(args, naming_texts());
  EXPECT_EQ(outcome(fields.u16("max")), "65535");
  EXPECT_EQ(outcome(fields.u16("over")), "range over");
  EXPECT_EQ(outcome(fields.u16("neg")), "range neg");
  EXPECT_EQ(outcome(fields.u16("float")), "type float");
  EXPECT_EQ(outcome(fields.u16("exp")), "type exp");
  EXPECT_EQ(outcome(fields.u16("text")), "type text");
  EXPECT_EQ(outcome(fields.u16("null")), "type null");
  EXPECT_EQ(outcome(fields.u16("absent")), "missing absent");
  EXPECT_EQ(outcome(fields.optional_i64("null")), "none");
  EXPECT_EQ(outcome(fields.optional_i64("absent")), "none");
  EXPECT_EQ(outcome(fields.optional_i64("big")), "range big");
  EXPECT_EQ(outcome(fields.optional_i64("small")), "-9223372036854775808");
}

TEST(FieldReader, ChannelsMapsAndNonObjects) {
  const Json args = {{"ch", "__CHANNEL__:+7"}, {"bad", "__CHANNEL__:"}, {"num", 7},
                     {"env", {{"B", "2"}, {"A", "1"}}}, {"mixed", {{"A", 1}}}};
  const FieldReader fields(args, naming_texts());
  EXPECT_EQ(fields.channel("ch").value(), 7u);
  EXPECT_EQ(fields.channel("bad").error(), "type bad");
  EXPECT_EQ(fields.channel("num").error(), "type num");
  auto env = fields.optional_string_map("env");
  ASSERT_TRUE(env && *env);
  // Pairs come back in key order, although B is written first.
  EXPECT_EQ(**env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}, {"B", "2"}}));
  EXPECT_EQ(fields.optional_string_map("mixed").error(), "type mixed");

  const Json list = Json::array({1});
  // On an array a read fails with the object text, while has() just answers false.
  EXPECT_EQ(FieldReader(list, naming_texts()).string("path").error(), "object path");
  EXPECT_FALSE(FieldReader(list, naming_texts()).has("path"));
}

}  // namespace
}  // namespace vaxo
