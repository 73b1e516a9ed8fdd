/*
 * Decides by host and scheme whether a URL belongs to the service. The checks build on each other:
 * is_trusted_main_page tests the window's label and passes on its URL, is_allowed_page_origin
 * reduces that to a serialized origin, and is_allowed_origin compares the host with allowed_hosts.
 */
#include "bridge/origins.hpp"

#include <cstdlib>

#include "framework/app_config.hpp"
#include "support/url.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

// Unicode White_Space at either end of `s` (UTF-8): ASCII spaces and controls
// 0x09-0x0D, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000.
std::size_t white_space_length_at(std::string_view s, std::size_t i) {
  // Reads past the end give 0, which matches no continuation byte, so a sequence cut short counts
  // as no white space.
  auto b = [&](std::size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c0 = b(i);
  if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
  if (c0 == 0xC2 && (b(i + 1) == 0x85 || b(i + 1) == 0xA0)) return 2;
  if (c0 == 0xE1 && b(i + 1) == 0x9A && b(i + 2) == 0x80) return 3;
  if (c0 == 0xE2 && b(i + 1) == 0x80 && ((b(i + 2) >= 0x80 && b(i + 2) <= 0x8A) || b(i + 2) == 0xA8 ||
                                         b(i + 2) == 0xA9 || b(i + 2) == 0xAF)) {
    return 3;
  }
  if (c0 == 0xE2 && b(i + 1) == 0x81 && b(i + 2) == 0x9F) return 3;
  if (c0 == 0xE3 && b(i + 1) == 0x80 && b(i + 2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode_white_space(std::string_view s) {
  while (std::size_t n = white_space_length_at(s, 0)) s.remove_prefix(n);
  while (!s.empty()) {
    std::size_t trimmed = 0;
    // Going backwards, the character's length is unknown, so 1 to 3 bytes are tried and must match
    // exactly. For a trailing C2 A0, one byte back sees A0 and fails; two back sees the whole pair
    // and removes it.
    for (std::size_t n = 1; n <= 3 && n <= s.size() && !trimmed; ++n) {
      if (white_space_length_at(s, s.size() - n) == n) trimmed = n;
    }
    if (!trimmed) break;
    s.remove_suffix(trimmed);
  }
  return s;
}

}  // namespace

std::vector<std::string> allowed_hosts() {
  const char* value = std::getenv("VAXO_ALLOWED_HOSTS");
  if (!value || !utf8_valid(value)) return {std::string(service_host()), "localhost"};
  std::vector<std::string> hosts;
  std::string_view rest(value);
  while (true) {
    std::size_t comma = rest.find(',');
    // Without a comma, substr takes all that is left. "a,,b" gives three items, the middle one
    // empty.
    hosts.emplace_back(trim_unicode_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return hosts;
}

bool is_allowed_origin(std::string_view origin) {
  auto url = Url::parse(origin);
  if (!url) return false;
  const std::string host = url->host().value_or(std::string());
  bool listed = false;
  // Whole hosts are compared, so listing a host does not admit its subdomains.
  for (const auto& item : allowed_hosts()) listed = listed || item == host;
  if (!listed) return false;
  // Plain http needs "localhost" itself, and it too must be in the list.
  return url->scheme() == "https" || (url->scheme() == "http" && host == "localhost");
}

bool is_allowed_page_origin(std::string_view url) {
  auto parsed = Url::parse(url);
  if (!parsed) return false;
  UrlOrigin origin = parsed->origin();
  if (origin.opaque) return false;
  return is_allowed_origin(origin.serialize());
}

bool is_trusted_main_page(const CallingWindow& window) {
  if (window.label() != kMainWindowLabel) return false;
  auto url = window.current_url();
  return url && is_allowed_page_origin(*url);
}

}  // namespace vaxo
