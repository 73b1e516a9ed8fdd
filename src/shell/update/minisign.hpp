#pragma once
// Verification of minisign signatures (Ed25519 through libsodium).
//
// A public-key file is two lines: "untrusted comment: …", then the Base64 of
// the algorithm "Ed", an 8-byte key id and the 32-byte public key.
// A signature file is four lines: "untrusted comment: …"; the Base64 of the
// algorithm ("Ed": the signature covers the message itself, "ED": it covers
// the message's BLAKE2b-512 hash), the signer's key id and the 64-byte
// signature; "trusted comment: …"; the Base64 of the global signature, which
// covers the signature bytes followed by the trusted comment's text.
// The program's settings and update manifests carry both files as the Base64
// text of the whole file.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key file's text (not its Base64 form).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text);
// The signature file's text (not its Base64 form).
Result<MinisignSignature> parse_minisign_signature(std::string_view file_text);

// Both in the settings' form: the Base64 text of the whole file.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);
Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text);

// Checks the key id, the signature over `message` and the global signature
// over the trusted comment. The error names which of them failed.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message);

// The same from the settings' forms (Base64 of the key file, Base64 of the signature file).
Status verify_minisign_base64(std::string_view public_key_base64, std::string_view signature_base64,
                              std::string_view message);

}  // namespace vaxo
