// HTTP dates: the field reader never crashes, the canonical reader accepts
// exactly the text that formatting its moment gives back, and the reader of
// all three forms agrees with it on that form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/http_date.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto fields = vaxo::parse_http_date_fields(input);
  auto canonical = vaxo::parse_canonical_http_date(input);
  if (canonical) {
    if (!fields || *fields != *canonical) std::abort();
    auto text = vaxo::format_http_date(*canonical);
    if (!text || *text != input) std::abort();
  }
  // A fixed "now" (2026-01-01) for the two-digit years of the RFC 850 form.
  auto any_form = vaxo::parse_http_date(input, 1767225600);
  if (canonical && any_form != canonical) std::abort();
  if (any_form && input.size() == 29 && input.ends_with(" GMT") && input[3] == ',' && !canonical) std::abort();
  // Any moment the input's bytes name formats to a text that reads back to it.
  if (size >= sizeof(std::int64_t)) {
    std::int64_t moment;
    std::memcpy(&moment, data, sizeof moment);
    if (auto text = vaxo::format_http_date(moment)) {
      auto back = vaxo::parse_canonical_http_date(*text);
      if (!back || *back != moment) std::abort();
    }
  }
  return 0;
}
