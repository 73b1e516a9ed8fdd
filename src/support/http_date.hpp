#pragma once
// HTTP dates. Written by hand: strptime is locale- and case-lax. The one
// fixed form "%a, %d %b %Y %H:%M:%S GMT" ("Sun, 06 Nov 1994 08:49:37 GMT") is
// what is written; where only it may be read, only its exact canonical 29
// bytes are accepted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo {

// Seconds since 1970-01-01 00:00:00 UTC (negative before it) for any input
// that has the form, also one naming an impossible day or a wrong weekday;
// none when the form itself is broken. Use parse_canonical_http_date to accept
// only the one text that each moment has.
std::optional<std::int64_t> parse_http_date_fields(std::string_view text);

// The form for a moment. Years outside 0..9999 have no such text.
std::optional<std::string> format_http_date(std::int64_t unix_seconds);

// The moment only when formatting it gives back exactly `text`.
std::optional<std::int64_t> parse_canonical_http_date(std::string_view text);

// What RFC 9110 (section 5.6.7) asks a recipient to accept: the form above
// (IMF-fixdate) and the obsolete RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT")
// and asctime ("Sun Nov  6 08:49:37 1994") forms, each exactly, case
// included, naming a real moment with its right weekday. RFC 850's two-digit
// year is the one nearest `now_unix_seconds` that is at most 50 years ahead.
std::optional<std::int64_t> parse_http_date(std::string_view text, std::int64_t now_unix_seconds);

}  // namespace vaxo
