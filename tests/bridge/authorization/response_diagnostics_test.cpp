// Response-side records: mitigation classes, request-identifier shapes, the
// challenge capture with retry-after, and the HTTP date form behind it.
#include <gtest/gtest.h>

#include "bridge/authorization/authorization_response_diagnostics.hpp"
#include "support/http_date.hpp"

namespace vaxo {
namespace {

// Checks the response-side functions directly, with no server: header lists go in, and a class, a
// shape, a date or a finished JSON text comes out. The tables run from single headers to the
// challenge capture, which combines status, origin class, mitigation class, headers and clock.
// This helper builds the header lists for them. The JSON is compared as whole strings, so member
// order and spelling are part of what is checked. The tests share no changing state and can run in
// any order.
HttpHeaders headers(std::vector<std::pair<std::string, std::string>> list) {
  HttpHeaders out;
  // Order and repeats are kept, because a header sent twice is a case of its own in the tables
  // below.
  for (auto& [n, v] : list) out.push_back({n, v});
  return out;
}

// A region part, a double colon, then groups of 5, 13 and 12 characters. Several tables use it as
// the accepted form that their other rows depart from.
const std::string kValidId = "fra1::abcde-1234567890123-0123456789ab";

// The header name matches in any letter case, the value only as spelled: Challenge with a capital
// is Other. Printable text that is not a known word, and an empty value, are Other too. A space, a
// control character, a non-ASCII byte or a second copy of the header makes it Unreadable.
TEST(Mitigation, Table) {
  const std::pair<HttpHeaders, MitigationClass> cases[] = {
      {headers({}), MitigationClass::Absent},
      {headers({{"x-vercel-mitigated", "challenge"}}), MitigationClass::Challenge},
      {headers({{"X-Vercel-Mitigated", "deny"}}), MitigationClass::Deny},
      {headers({{"x-vercel-mitigated", "rate_limit"}}), MitigationClass::RateLimit},
      {headers({{"x-vercel-mitigated", "Challenge"}}), MitigationClass::Other},
      {headers({{"x-vercel-mitigated", ""}}), MitigationClass::Other},
      {headers({{"x-vercel-mitigated", "log~!"}}), MitigationClass::Other},
      {headers({{"x-vercel-mitigated", "chal lenge"}}), MitigationClass::Unreadable},
      {headers({{"x-vercel-mitigated", "deny\x7f"}}), MitigationClass::Unreadable},
      {headers({{"x-vercel-mitigated", "d\xC3\xA9ny"}}), MitigationClass::Unreadable},
      {headers({{"x-vercel-mitigated", "deny"}, {"X-VERCEL-MITIGATED", "deny"}}), MitigationClass::Unreadable},
  };
  for (const auto& [h, expected] : cases) {
    // The first value labels a failing row; the row without headers has none to index.
    EXPECT_EQ(classify_mitigation_header(h), expected) << (h.empty() ? "" : h[0].value);
  }
}

// One to three region parts may precede the tail; none, or four, is Unrecognized. Lengths are
// exact: dropping the first character of the tail or adding a digit at its end breaks the match.
// Unlike the mitigation header, a tab or a space still counts as readable here, so that row is
// Unrecognized, while a control character such as 0x01 or a non-ASCII byte is Unreadable.
TEST(RequestIdShape, Table) {
  const std::string tail = "abcde-1234567890123-0123456789ab";
  const std::pair<HttpHeaders, RequestIdShape> cases[] = {
      {headers({}), RequestIdShape::Absent},
      {headers({{"x-vercel-id", kValidId}}), RequestIdShape::Valid},
      {headers({{"X-Vercel-Id", "iad1::fra1::sfo1::" + tail}}), RequestIdShape::Valid},
      {headers({{"x-vercel-id", "a0b9z::1234567890123-0123456789ab"}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "iad1::fra1::sfo1::cdg1::" + tail}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fra1::abcde-1234567890123-0123456789AB"}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "FRA1::" + tail}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fra0::" + tail}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fr1::" + tail}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", tail}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fra1:" + tail}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fra1::" + tail.substr(1)}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fra1::" + tail + "0"}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fra1::ABCDE-1234567890123-0123456789ab"}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fra1::abcde_1234567890123-0123456789ab"}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", ""}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "a\tb c"}}), RequestIdShape::Unrecognized},
      {headers({{"x-vercel-id", "fra1::\x01"}}), RequestIdShape::Unreadable},
      {headers({{"x-vercel-id", "fra1::\xC3\xA9"}}), RequestIdShape::Unreadable},
      {headers({{"x-vercel-id", kValidId}, {"x-vercel-id", kValidId}}), RequestIdShape::Unreadable},
  };
  for (const auto& [h, expected] : cases) {
    auto reading = request_id_shape(h);
    EXPECT_EQ(reading.shape, expected) << (h.empty() ? "" : h[0].value);
    // The text is handed out for the Valid shape alone, so a caller cannot pass on an identifier
    // that failed the check.
    EXPECT_EQ(reading.value.has_value(), expected == RequestIdShape::Valid);
  }
  EXPECT_EQ(request_id_shape(headers({{"x-vercel-id", kValidId}})).value, kValidId);
}

// One spelling is accepted, 29 characters long with a two-digit day and GMT. The weekday has to
// agree with the date: 06 Nov 1994 was a Sunday, so the row with Mon is refused although the rest
// is right. A moment before 1970 is valid and gives a negative number.
TEST(HttpDate, CanonicalFormOnly) {
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
      {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
      {"sun, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 NOV 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun,  6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Thu, 31 Feb 2000 00:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:3a GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_canonical_http_date(text), expected) << text;

  // Every moment formats to a text that parses back to it.
  for (std::int64_t t = -86400LL * 366 * 3; t < 253402300799; t += 86400LL * 97 + 3607) {
    auto text = format_http_date(t);
    // Stops the test here on failure, since the lines below dereference the text.
    ASSERT_TRUE(text.has_value()) << t;
    ASSERT_EQ(text->size(), 29u);
    ASSERT_EQ(parse_canonical_http_date(*text), t) << *text;
  }
  // One second past the end of year 9999, which a four-digit year cannot hold.
  EXPECT_FALSE(format_http_date(253402300800).has_value());
}

// Starts from two accepted calls and then changes one condition at a time: origin class, status,
// mitigation class, clock. Any one of them is enough to prevent a capture.
TEST(ChallengeCapture, OnlyForAChallengeOnTheServicesOwnOrigins) {
  auto h = headers({{"x-vercel-mitigated", "challenge"}});
  const auto now = std::optional<std::uint64_t>(1700000000123);
  EXPECT_TRUE(capture_challenge_details(403, OriginClass::CanonicalProduction, MitigationClass::Challenge, h, now));
  EXPECT_TRUE(capture_challenge_details(403, OriginClass::Localhost, MitigationClass::Challenge, h, now));
  EXPECT_FALSE(capture_challenge_details(403, OriginClass::OtherAllowed, MitigationClass::Challenge, h, now));
  EXPECT_FALSE(capture_challenge_details(403, OriginClass::Unknown, MitigationClass::Challenge, h, now));
  EXPECT_FALSE(capture_challenge_details(401, OriginClass::Localhost, MitigationClass::Challenge, h, now));
  // The headers still say challenge here; the class passed in decides, not the header text.
  EXPECT_FALSE(capture_challenge_details(403, OriginClass::Localhost, MitigationClass::Other, h, now));
  // Without a clock reading there is no capturedAtMs to record, so nothing is captured.
  EXPECT_FALSE(capture_challenge_details(403, OriginClass::Localhost, MitigationClass::Challenge, h, std::nullopt));
}

// A bad header changes the kind reported for it and does not prevent the capture. Both members are
// judged separately, so one can be invalid while the other holds a value.
TEST(ChallengeCapture, RequestIdAndRetryAfter) {
  // extra holds the headers besides the mitigation one, and expected is the complete record text.
  struct Case {
    std::vector<std::pair<std::string, std::string>> extra;
    std::string expected;
  };
  // One character over the longest identifier accepted; max_id below sits exactly on the limit of
  // 256.
  const std::string long_id(257, 'a');
  const std::string max_id(256, 'a');
  // The identifier rule is looser than the one for RequestIdShape: A-z.0_9: is present here, while
  // a space, an empty value or a repeat is invalid. Delays take up to nine digits, so 999999999
  // passes and 1234567890 is malformed; leading zeros drop out, and 0007 gives 7. Dates become
  // milliseconds, 784111777 * 1000, and one before 1970 is malformed. The older date spellings
  // that parse_canonical_http_date refuses are accepted here, provided the weekday and spacing are
  // right.
  const Case cases[] = {
      {{}, R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"absent"}})"},
      {{{"x-vercel-id", "fra1::abcde-1234567890123-0123456789AB"}, {"retry-after", "120"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"present","value":"fra1::abcde-1234567890123-0123456789AB"},"retryAfter":{"kind":"seconds","value":120}})"},
      {{{"x-vercel-id", "A-z.0_9:"}, {"Retry-After", "0007"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"present","value":"A-z.0_9:"},"retryAfter":{"kind":"seconds","value":7}})"},
      {{{"x-vercel-id", max_id}, {"retry-after", "0"}},
       (R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"present","value":")" + max_id +
        R"("},"retryAfter":{"kind":"seconds","value":0}})")},
      {{{"x-vercel-id", long_id}, {"retry-after", "999999999"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"invalid"},"retryAfter":{"kind":"seconds","value":999999999}})"},
      {{{"x-vercel-id", ""}, {"retry-after", "1234567890"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"invalid"},"retryAfter":{"kind":"malformed"}})"},
      {{{"x-vercel-id", "a b"}, {"retry-after", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"invalid"},"retryAfter":{"kind":"http_date","unixMs":784111777000}})"},
      {{{"x-vercel-id", "a"}, {"x-vercel-id", "a"}, {"retry-after", "sun, 06 Nov 1994 08:49:37 GMT"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"invalid"},"retryAfter":{"kind":"malformed"}})"},
      {{{"retry-after", "Wed, 31 Dec 1969 23:59:59 GMT"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"malformed"}})"},
      // The obsolete forms name the same moment; a wrong weekday or a lax
      // spelling is still malformed.
      {{{"retry-after", "Sunday, 06-Nov-94 08:49:37 GMT"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"http_date","unixMs":784111777000}})"},
      {{{"retry-after", "Sun Nov  6 08:49:37 1994"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"http_date","unixMs":784111777000}})"},
      {{{"retry-after", "Monday, 06-Nov-94 08:49:37 GMT"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"malformed"}})"},
      {{{"retry-after", "Sun Nov 6 08:49:37 1994"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"malformed"}})"},
      {{{"retry-after", "120"}, {"retry-after", "120"}},
       R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"malformed"}})"},
      {{{"retry-after", ""}}, R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"malformed"}})"},
      {{{"retry-after", "-1"}}, R"({"version":1,"capturedAtMs":1700000000123,"requestId":{"kind":"absent"},"retryAfter":{"kind":"malformed"}})"},
  };
  for (const auto& c : cases) {
    auto h = headers(c.extra);
    // Keeps the header list in agreement with the Challenge class passed in the next call.
    h.push_back({"x-vercel-mitigated", "challenge"});
    auto capture = capture_challenge_details(403, OriginClass::Localhost, MitigationClass::Challenge, h, 1700000000123);
    ASSERT_TRUE(capture.has_value());
    EXPECT_EQ(challenge_record_json(*capture), c.expected);
  }
}

// The second record reuses the variable with a default identifier reading, which has to come out
// as shape absent and a JSON null, not as a missing member or an empty string.
TEST(ResponseRecords, MembersInDeclaredOrder) {
  ResponseRecord r{200, ApprovalOutcome::ApprovedFalse, OriginClass::CanonicalProduction,
                   RequestIdReading{RequestIdShape::Valid, kValidId}};
  EXPECT_EQ(response_record_json(r),
            R"({"version":1,"httpStatus":200,"approval":"approved_false","originClass":"canonical_production","platform":"linux","requestIdShape":"valid","requestId":"fra1::abcde-1234567890123-0123456789ab"})");
  r = {500, ApprovalOutcome::NotChecked, OriginClass::OtherAllowed, RequestIdReading{}};
  EXPECT_EQ(response_record_json(r),
            R"({"version":1,"httpStatus":500,"approval":"not_checked","originClass":"other_allowed","platform":"linux","requestIdShape":"absent","requestId":null})");
  EXPECT_EQ(mitigation_record_json(MitigationClass::RateLimit), R"({"version":1,"mitigation":"rate_limit"})");
}

}  // namespace
}  // namespace vaxo
