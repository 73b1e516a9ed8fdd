// Base64: decoding never crashes or overruns its bound, accepts only canonical
// text (what it accepts encodes back to the same text), and every byte string
// round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decoded = vaxo::base64_decode(input);
  if (decoded) {
    if (decoded->size() > vaxo::base64_decoded_upper_bound(size)) std::abort();
    if (vaxo::base64_encode(*decoded) != input) std::abort();
  } else if (decoded.error().empty()) {
    std::abort();
  }
  auto encoded = vaxo::base64_encode(input);
  auto back = vaxo::base64_decode(encoded);
  if (!back || *back != input) std::abort();
  return 0;
}
