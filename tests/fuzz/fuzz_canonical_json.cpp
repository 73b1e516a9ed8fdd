// The canonical writer: whatever parses must write, read back to the same
// value, and write again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bridge/authorization/canonical_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto value = vaxo::parse_json(input);
  if (!value) return 0;
  auto text = vaxo::canonical_json(*value);
  if (!text) return 0;  // non-finite numbers have no canonical text
  auto again = vaxo::parse_json(*text);
  if (!again) std::abort();
  if (*again != *value) std::abort();
  auto text_again = vaxo::canonical_json(*again);
  if (!text_again || *text_again != *text) std::abort();
  return 0;
}
