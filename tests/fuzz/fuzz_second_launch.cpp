// The message a second launch hands the running instance: decoding any bytes
// never crashes, and what decodes encodes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto launch = vaxo::decode_second_launch(input);
  if (!launch) return 0;
  if (launch->args.empty()) std::abort();
  if (vaxo::encode_second_launch(*launch) != input) std::abort();
  return 0;
}
