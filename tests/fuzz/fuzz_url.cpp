// The URL parser must never crash, and what it serialises must parse back to
// the same URL with the same origin.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = vaxo::Url::parse(input);
  if (url) {
    auto again = vaxo::Url::parse(url->href());
    if (!again || again->href() != url->href()) std::abort();
    if (again->origin().serialize() != url->origin().serialize()) std::abort();
    (void)url->path();
    (void)url->port_or_known_default();
  }
  static const auto base = vaxo::Url::parse("https://app.vaxo.security/a/b?c#d");
  auto relative = vaxo::Url::parse(input, &*base);
  if (relative) {
    auto again = vaxo::Url::parse(relative->href());
    if (!again || again->href() != relative->href()) std::abort();
  }
  auto pairs = vaxo::form_urlencoded_parse(input);
  auto text = vaxo::form_urlencoded_serialize(pairs);
  if (vaxo::form_urlencoded_parse(text) != pairs) std::abort();
  return 0;
}
