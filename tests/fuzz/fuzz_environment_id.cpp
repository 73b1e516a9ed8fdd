// The environment identity reader: any text gives an identifier or an error
// text; an identifier is always the 36-character hyphenated lowercase form of
// a version 4 UUID, and reading that form again gives the same identifier.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/agent/environment_identity.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto id = vaxo::environment_id_from_text(input);
  if (!id) {
    if (id.error().empty()) std::abort();
    return 0;
  }
  if (id->size() != 36 || (*id)[14] != '4') std::abort();
  for (std::size_t i = 0; i < id->size(); ++i) {
    char c = (*id)[i];
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
  }
  auto again = vaxo::environment_id_from_text(*id);
  if (!again || *again != *id) std::abort();
  return 0;
}
