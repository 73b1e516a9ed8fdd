// The launch receipt reader: any bytes give a previous launch or nothing, and
// a receipt this program writes always reads back as what was written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "shell/lifecycle/lifecycle_diagnostics.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto previous = vaxo::previous_launch_from_receipt(input)) {
    if (previous->exit != vaxo::PreviousExit::Clean && previous->exit != vaxo::PreviousExit::Unclean) std::abort();
  }
  // The input's first bytes as a launch id, cleaned to the accepted form.
  std::string id;
  for (std::size_t i = 0; i < 32; ++i) id += "0123456789abcdef"[i < size ? data[i] % 16 : 0];
  const bool clean = size > 32 && (data[32] & 1);
  const auto termination = static_cast<vaxo::WebProcessTermination>(size > 33 ? data[33] % 5 : 0);
  auto back = vaxo::previous_launch_from_receipt(vaxo::receipt_json(id, clean, termination));
  if (!back || back->exit != (clean ? vaxo::PreviousExit::Clean : vaxo::PreviousExit::Unclean) ||
      back->termination != termination)
    std::abort();
  return 0;
}
