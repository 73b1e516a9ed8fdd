// The page-message envelope: whatever a page posts, parsing never crashes, a
// message without the launch's key is never looked into, and what it yields
// keeps the shapes the dispatcher relies on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "framework/ipc/page_bridge.hpp"

namespace {
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // As sent: the fuzzer has to find the key itself, so this is the wrong-key path.
  if (!std::holds_alternative<vaxo::WrongKey>(vaxo::parse_page_message(input, kKey)) &&
      !input.starts_with(kKey))
    std::abort();
  // Behind the right key: the JSON half is what gets decoded.
  std::string keyed(kKey);
  keyed += '\n';
  keyed += input;
  auto message = vaxo::parse_page_message(keyed, kKey);
  if (std::holds_alternative<vaxo::WrongKey>(message)) std::abort();
  if (const auto* hello = std::get_if<vaxo::Hello>(&message)) {
    if (hello->nonce.empty() || hello->nonce.size() > 64) std::abort();
  }
  if (const auto* call = std::get_if<vaxo::Call>(&message)) {
    (void)call->args.dump(-1, ' ', false, vaxo::Json::error_handler_t::replace);
  }
  // A key of the wrong length never admits anything.
  if (!std::holds_alternative<vaxo::WrongKey>(vaxo::parse_page_message(keyed, kKey.substr(1)))) std::abort();
  return 0;
}
