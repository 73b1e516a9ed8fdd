// The single-pass check must agree with the reader on every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (vaxo::json_well_formed(input) != vaxo::Json::accept(input)) std::abort();
  return 0;
}
