/*
 * Parses minisign public keys and signatures and checks a message against them with libsodium. The
 * decode functions take a whole file's text wrapped in base64, unwrap it and pass it to the parse
 * functions, which decode the key and signature lines a second time and copy out their fixed-size
 * fields. Verification then needs three things to hold in turn: equal key ids, a valid signature
 * over the data, and a valid global signature over the trusted comment. Malformed input comes back
 * as an error result.
 */
#include "shell/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/base64.hpp"
#include "support/random.hpp"

namespace vaxo {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines split on "\n"; a trailing "\r" is dropped from each (files written on
// other systems), and so is the empty piece after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, so the caller's buffer must outlive them. "a\r\nb\n" gives "a"
  // and "b", but "a\n\n" gives "a" and an empty line, so a key file with an extra blank line at
  // its end fails the exact line count.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return err("Invalid public key: expected an untrusted comment line and a key line");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw) return err("Invalid public key: " + raw.error());
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key; the exact check keeps the copies below
  // in bounds.
  if (raw->size() != 42) return err("Invalid public key: the key line has the wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return err("Invalid public key: unsupported signature algorithm");
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view file_text) {
  auto lines = split_lines(file_text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return err(
        "Invalid signature: expected an untrusted comment, a signature, a trusted comment and a global "
        "signature");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw) return err("Invalid signature: " + raw.error());
  if (raw->size() != 74) return err("Invalid signature: the signature line has the wrong length");
  MinisignSignature sig;
  // "ED" marks a signature over a hash of the data, "Ed" one over the data itself; the case of
  // that one letter decides which branch verify_minisign takes.
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") != 0) {
    return err("Invalid signature: unsupported signature algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  // Kept without its prefix, because the global signature covers only the text after it.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return err("Invalid signature: " + global.error());
  if (global->size() != 64) return err("Invalid signature: the global signature has the wrong length");
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return err("Invalid public key: " + text.error());
  return parse_minisign_public_key(*text);
}

Result<MinisignSignature> decode_minisign_signature(std::string_view base64_text) {
  auto text = base64_decode(base64_text);
  if (!text) return err("Invalid signature: " + text.error());
  return parse_minisign_signature(*text);
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message) {
  ensure_sodium_ready();
  // Comparing ids reports a mismatched key early and with a clearer message; the id is not among
  // the signed bytes, so equality alone proves nothing.
  if (signature.key_id != key.key_id) {
    return err("The signature was made with a different key than the configured public key");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  int verified = -1;
  if (signature.prehashed) {
    // The signature covers the unkeyed 64-byte BLAKE2b hash, so the length must stay exact: a
    // shorter output is a different hash, not a prefix of this one.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    static_assert(sizeof(digest) == 64);
    if (crypto_generichash(digest, sizeof(digest), bytes, message.size(), nullptr, 0) != 0) {
      return err("Signature verification is unavailable");
    }
    verified = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof(digest), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes, message.size(), key.key.data());
  }
  if (verified != 0) return err("The signature does not match the data");

  // Signature bytes first, then the comment text: joining them ties the comment to this signature,
  // so one taken from another signature fails.
  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
                                  key.key.data()) != 0) {
    return err("The signature's trusted comment does not match its global signature");
  }
  return {};
}

Status verify_minisign_base64(std::string_view public_key_base64, std::string_view signature_base64,
                              std::string_view message) {
  auto key = decode_minisign_public_key(public_key_base64);
  if (!key) return err(key.error());
  auto signature = decode_minisign_signature(signature_base64);
  if (!signature) return err(signature.error());
  return verify_minisign(*key, *signature, message);
}

}  // namespace vaxo
