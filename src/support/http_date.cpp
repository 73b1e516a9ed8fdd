/*
 * Reads and writes HTTP dates as seconds since 1970, using its own calendar arithmetic, so neither
 * locale nor time zone matters. parse_http_date tries the canonical form, then asctime, then RFC
 * 850; the two old forms are rewritten by from_fields as canonical text and read again. Range and
 * weekday checks live in one place, parse_canonical_http_date, which formats the parsed value and
 * compares the texts. A text that fits no form gives nullopt.
 */
#include "support/http_date.hpp"

#include <array>

namespace vaxo {

namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12; days past
// the month's end roll over into the next month).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so that a leap day is the last day of its year and shifts no later
  // month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // A 400-year era has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01. For
  // 1970-01-01, era 4 gives 584388 and doe is 135080, which add up to 719468 and so to day 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil, with the same March-based years and eras.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out of the day count before dividing, so that the last day of a leap year
  // does not fall into the next one.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March as 0, so 10 and 11 are January and February, which belong to the next
  // calendar year; the line below adds it.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Has no overflow check and gives 0 for an empty text; callers pass pieces of two or four
// characters.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

std::optional<std::size_t> month_index(std::string_view name) {
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == name) return i;
  return std::nullopt;
}

// The IMF-fixdate text of the fields an obsolete form names; the canonical
// reader then checks the day, the time and the weekday.
std::optional<std::int64_t> from_fields(std::string_view day_name, std::string_view day, std::string_view month,
                                        std::int64_t year, std::string_view time) {
  // The year must fit four digits for the arithmetic below, and the time must be eight characters
  // to keep the fixed layout.
  if (year < 0 || year > 9999 || !month_index(month) || !digits(day) || time.size() != 8) return std::nullopt;
  std::string imf;
  imf.reserve(29);
  imf.append(day_name).append(", ").append(day).append(" ").append(month).append(" ");
  imf += static_cast<char>('0' + year / 1000);
  imf += static_cast<char>('0' + year / 100 % 10);
  imf += static_cast<char>('0' + year / 10 % 10);
  imf += static_cast<char>('0' + year % 10);
  imf.append(" ").append(time).append(" GMT");
  return parse_canonical_http_date(imf);
}

void append2(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

// Checks layout and names only. The weekday is not compared with the date, and "30 Feb" or hour 25
// rolls over into a later time; parse_canonical_http_date is the strict reader.
std::optional<std::int64_t> parse_http_date_fields(std::string_view t) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  //  0123456789012345678901234567 8
  if (t.size() != 29) return std::nullopt;
  bool day_name = false;
  for (auto d : kDays) day_name = day_name || t.substr(0, 3) == d;
  if (!day_name || t.substr(3, 2) != ", " || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' || t[19] != ':' ||
      t[22] != ':' || t.substr(25) != " GMT") {
    return std::nullopt;
  }
  unsigned month = 0;
  for (unsigned i = 0; i < kMonths.size(); ++i) {
    if (t.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  auto day = digits(t.substr(5, 2));
  auto year = digits(t.substr(12, 4));
  auto hour = digits(t.substr(17, 2));
  auto minute = digits(t.substr(20, 2));
  auto second = digits(t.substr(23, 2));
  // A month of 0 means no name matched. The others are optionals, so this tests whether digits
  // were found, and midnight's "00" passes.
  if (!month || !day || !year || !hour || !minute || !second) return std::nullopt;
  return days_from_civil(*year, month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

std::optional<std::string> format_http_date(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / 86400;
  std::int64_t rem = unix_seconds % 86400;
  // Division rounds toward zero, so times before 1970 need a step back: -1 becomes day -1 and
  // second 86399, which prints as Wed, 31 Dec 1969 23:59:59 GMT.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  // The form has exactly four year digits, so other years cannot be written.
  if (year < 0 || year > 9999) return std::nullopt;
  // Adding 7 keeps the remainder positive for days before 1970. Day 9075, 6 November 1994, gives
  // (3 + 7 + 4) % 7 = 0, a Sunday.
  const std::int64_t weekday = ((days % 7) + 7 + 4) % 7;  // 1970-01-01 was a Thursday
  std::string out;
  out.reserve(29);
  out += kDays[static_cast<std::size_t>(weekday)];
  out += ", ";
  append2(out, day);
  out += ' ';
  out += kMonths[month - 1];
  out += ' ';
  append2(out, static_cast<unsigned>(year / 100));
  append2(out, static_cast<unsigned>(year % 100));
  out += ' ';
  append2(out, static_cast<unsigned>(rem / 3600));
  out += ':';
  append2(out, static_cast<unsigned>(rem / 60 % 60));
  out += ':';
  append2(out, static_cast<unsigned>(rem % 60));
  out += " GMT";
  return out;
}

std::optional<std::int64_t> parse_canonical_http_date(std::string_view text) {
  auto seconds = parse_http_date_fields(text);
  if (!seconds) return std::nullopt;
  auto again = format_http_date(*seconds);
  // Anything that rolled over or names the wrong weekday comes back as different text: "Mon, 06
  // Nov 1994" is rewritten with "Sun", and a second of 60 moves into the next minute.
  if (!again || *again != text) return std::nullopt;
  return seconds;
}

std::optional<std::int64_t> parse_http_date(std::string_view t, std::int64_t now_unix_seconds) {
  if (auto imf = parse_canonical_http_date(t)) return imf;

  // asctime: "Sun Nov  6 08:49:37 1994" (day of month as two digits or a space and one)
  if (t.size() == 24 && t[3] == ' ' && t[7] == ' ' && t[10] == ' ' && t[19] == ' ') {
    std::string day(t.substr(8, 2));
    // Turns " 6" into "06", the two digits the canonical form needs. Two spaces stay as they are
    // and fail in from_fields.
    if (day[0] == ' ' && day[1] != ' ') day[0] = '0';
    auto year = digits(t.substr(20, 4));
    if (!year) return std::nullopt;
    // Once the layout looks like asctime, this result is final, even when it is nullopt.
    return from_fields(t.substr(0, 3), day, t.substr(4, 3), *year, t.substr(11, 8));
  }

  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  const std::size_t comma = t.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view long_day = t.substr(0, comma), rest = t.substr(comma);
  // ", 06-Nov-94 08:49:37 GMT"
  //  012345678901234567890123
  if (rest.size() != 24 || rest.substr(0, 2) != ", " || rest[4] != '-' || rest[8] != '-' || rest[11] != ' ' ||
      rest.substr(20) != " GMT")
    return std::nullopt;
  // The array's size stands for "not found". An index found here also picks the short name from
  // kDays, so both arrays must keep the same order.
  std::size_t weekday = kLongDays.size();
  for (std::size_t i = 0; i < kLongDays.size(); ++i)
    if (kLongDays[i] == long_day) weekday = i;
  auto yy = digits(rest.substr(9, 2));
  if (weekday == kLongDays.size() || !yy) return std::nullopt;
  // Rounds down for times before 1970, as format_http_date does.
  std::int64_t now_days = now_unix_seconds / 86400 - (now_unix_seconds % 86400 < 0);
  std::int64_t now_year;
  unsigned now_month, now_day;
  civil_from_days(now_days, now_year, now_month, now_day);
  // The most recent year with these last two digits that is at most 50 years ahead.
  std::int64_t year = now_year - ((now_year % 100) + 100) % 100 + *yy;
  // In 2026, "76" stays 2076, but "77" becomes 1977. In 2080, "10" starts as 2010 and moves up to
  // 2110, which is within 50 years.
  if (year > now_year + 50) year -= 100;
  else if (year + 100 <= now_year + 50) year += 100;
  // The weekday is checked against the year just chosen, so a date that was right only in another
  // century gives nullopt.
  return from_fields(kDays[weekday], rest.substr(2, 2), rest.substr(5, 3), year, rest.substr(12, 8));
}

}  // namespace vaxo
