#pragma once
// HTTP dates in the one fixed form "%a, %d %b %Y %H:%M:%S GMT"
// ("Sun, 06 Nov 1994 08:49:37 GMT"). Written by hand: strptime is locale- and
// case-lax, and only the exact canonical 29 bytes may be accepted.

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

}  // namespace vaxo
