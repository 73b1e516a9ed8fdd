// The single-pass check must agree with the reader on every input, with two
// known differences where the check is the one the page agrees with: the
// reader stops at a NUL byte as if the text ended there, and it refuses a
// number too large for a double, which the page's own parser reads as Infinity.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/json.hpp"

namespace {

bool reader_refuses_only_for_overflow(std::string_view input) {
  try {
    (void)vaxo::Json::parse(input);
  } catch (const vaxo::Json::out_of_range& e) {
    return e.id == 406;  // number overflow
  } catch (...) {
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const bool checked = vaxo::json_well_formed(input);
  const bool accepted = vaxo::Json::accept(input);
  if (checked == accepted) return 0;
  if (input.find('\0') != std::string_view::npos && !checked) return 0;
  if (checked && reader_refuses_only_for_overflow(input)) return 0;
  std::abort();
}
