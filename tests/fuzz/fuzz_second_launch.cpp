// The message a second launch hands the running instance: decoding any bytes
// never crashes, and what decodes encodes back to the same bytes (or, for a
// startup id that was dropped, to the same launch).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/sign_in/single_instance.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto launch = vaxo::decode_second_launch(input);
  if (!launch) return 0;
  if (launch->args.empty()) std::abort();
  const std::string again = vaxo::encode_second_launch(*launch);
  if (!launch->startup_id.empty() || input.starts_with(std::string_view("vaxo-second-launch/1\0", 21))) {
    if (again != input) std::abort();
    return 0;
  }
  // A version 2 message whose startup id was empty or dropped comes back as
  // version 1 with the same folder and arguments.
  auto back = vaxo::decode_second_launch(again);
  if (!back || back->args != launch->args || back->cwd != launch->cwd || !back->startup_id.empty()) std::abort();
  return 0;
}
