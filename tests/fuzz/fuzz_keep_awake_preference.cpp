// The keep-awake preference reader: any bytes give a preference, and only an
// object whose "enabled" is false turns keep-awake off.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/lifecycle/keep_awake.hpp"
#include "support/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (!vaxo::keep_awake_preference_from_bytes(input)) {
    auto parsed = vaxo::parse_json(input);
    if (!parsed || !parsed->is_object() || !parsed->contains("enabled") || parsed->at("enabled") != false)
      std::abort();
  }
  return 0;
}
