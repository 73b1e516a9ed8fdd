// HTTP dates as RFC 9110 asks a recipient to read them: IMF-fixdate and the
// two obsolete forms, each exactly, and nothing else.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "support/http_date.hpp"

namespace vaxo {
namespace {

constexpr std::int64_t kNov1994 = 784111777;   // Sun, 06 Nov 1994 08:49:37 GMT
constexpr std::int64_t kNow2024 = 1704067200;  // Mon, 01 Jan 2024 00:00:00 GMT
constexpr std::int64_t kNow2090 = 3786912000;  // Sun, 01 Jan 2090 00:00:00 GMT

TEST(HttpDate, RecipientAcceptsTheThreeFormsAndNothingElse) {
  struct Case {
    std::string text;
    std::int64_t now;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      // The examples of RFC 9110 section 5.6.7: one moment in each form.
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNow2024, kNov1994},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNow2024, kNov1994},
      {"Sun Nov  6 08:49:37 1994", kNow2024, kNov1994},
      {"Sun Nov 06 08:49:37 1994", kNow2024, kNov1994},
      {"Thu Jan  1 00:00:00 1970", kNow2024, 0},
      {"Fri Dec 31 23:59:59 9999", kNow2024, 253402300799},
      // RFC 850's two-digit year: never more than 50 years ahead of now.
      {"Wednesday, 01-Jan-70 00:00:00 GMT", kNow2024, 3155760000},
      {"Thursday, 01-Jan-70 00:00:00 GMT", kNow2024, std::nullopt},  // 1970, more than 50 years back
      {"Monday, 01-Jan-74 00:00:00 GMT", kNow2024, 3281990400},
      {"Wednesday, 01-Jan-75 00:00:00 GMT", kNow2024, 157766400},
      {"Wednesday, 01-Jan-25 00:00:00 GMT", kNow2024, 1735689600},
      {"Tuesday, 01-Jan-41 00:00:00 GMT", kNow2090, 2240611200},
      {"Friday, 01-Jan-00 00:00:00 GMT", kNow2090, 4102444800},
      // The weekday must be the date's, the fields real, the case exact.
      {"Monday, 06-Nov-94 08:49:37 GMT", kNow2024, std::nullopt},
      {"Mon Nov  6 08:49:37 1994", kNow2024, std::nullopt},
      {"sunday, 06-Nov-94 08:49:37 GMT", kNow2024, std::nullopt},
      {"Sunday, 06-nov-94 08:49:37 GMT", kNow2024, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 gmt", kNow2024, std::nullopt},
      {"sun Nov  6 08:49:37 1994", kNow2024, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", kNow2024, std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", kNow2024, std::nullopt},
      {"Sunday, 6-Nov-94 08:49:37 GMT", kNow2024, std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", kNow2024, std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 UTC", kNow2024, std::nullopt},
      {"Sun, 06-Nov-94 08:49:37 GMT", kNow2024, std::nullopt},
      {"Sunday, 06 Nov 1994 08:49:37 GMT", kNow2024, std::nullopt},
      {"Sun Nov 6  08:49:37 1994", kNow2024, std::nullopt},
      {"Sun Nov  6 08:49:37 94", kNow2024, std::nullopt},
      {"Sun Nov  6 08:49:37 1994 GMT", kNow2024, std::nullopt},
      {"Sun Nov  6 24:00:00 1994", kNow2024, std::nullopt},
      {"Thu Feb 31 00:00:00 2000", kNow2024, std::nullopt},
      {"Sun Nov  0 08:49:37 1994", kNow2024, std::nullopt},
      {"Sunday, 06-Nov-94 08:60:37 GMT", kNow2024, std::nullopt},
      {"Sunday, 06-Nov-9x 08:49:37 GMT", kNow2024, std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37", kNow2024, std::nullopt},
      {"1994-11-06T08:49:37Z", kNow2024, std::nullopt},
      {"784111777", kNow2024, std::nullopt},
      {"", kNow2024, std::nullopt},
      {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0", 30), kNow2024, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text, c.now), c.expected) << c.text;
}

}  // namespace
}  // namespace vaxo
