// What an update server sends: the manifest and the minisign files (as text
// and in the setting's Base64 form) are refused or read, never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/update/minisign.hpp"
#include "shell/update/update_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto manifest = vaxo::parse_update_manifest(input);
  if (!manifest && manifest.error().empty()) std::abort();
  auto key = vaxo::parse_minisign_public_key(input);
  auto signature = vaxo::parse_minisign_signature(input);
  if (key && signature) (void)vaxo::verify_minisign(*key, *signature, input);
  (void)vaxo::decode_minisign_public_key(input);
  (void)vaxo::decode_minisign_signature(input);
  return 0;
}
