/*
 * Converts between bytes and Base64 text, three bytes to four symbols. The encoder sizes the
 * output first and writes through a pointer, while the decoder checks the whole text before it
 * builds any output. Both directions rest on kAlphabet, from which the reverse table is built at
 * compile time.
 */
#include "support/base64.hpp"

#include <array>
#include <fmt/format.h>

namespace vaxo {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> make_table() {
  std::array<signed char, 256> t{};
  // -1 marks bytes outside the alphabet; "=" is one of them, so padding in the middle of a text is
  // refused as a symbol.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

void base64_encode_append(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  // This may move the buffer, so `bytes` must not point into `out`.
  out.resize(start + base64_encoded_size(bytes.size()));
  char* o = out.data() + start;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  for (; i + 3 <= n; i += 3) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (n - i == 1) {
    // One byte left gives two symbols: "A" is 0x41, which splits into 16 and 16 and becomes
    // "QQ==".
    unsigned v = p[i] << 16;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (n - i == 2) {
    unsigned v = (p[i] << 16) | (p[i + 1] << 8);
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_encode_append(out, bytes);
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  std::size_t n = text.size();
  std::size_t padding = 0;
  if (n >= 1 && text[n - 1] == '=') ++padding;
  if (n >= 2 && text[n - 2] == '=') ++padding;
  std::size_t data_len = n - padding;
  // Every symbol before the padding must come from the alphabet.
  for (std::size_t i = 0; i < data_len; ++i) {
    if (kTable[static_cast<unsigned char>(text[i])] < 0) {
      return err(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[i]), i));
    }
  }
  if (n % 4 != 0 || (padding > 0 && data_len % 4 < 2)) return err("Invalid padding");
  std::string out;
  // Two or three symbols in the last group give one or two bytes, which the 2 covers.
  out.reserve(data_len / 4 * 3 + 2);
  unsigned acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Old bits run off the top of `acc` harmlessly, since at most 12 are still needed here.
    acc = (acc << 6) | static_cast<unsigned>(kTable[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that each value has one spelling: "QQ==" decodes to "A", while
  // "QR==" leaves 0001 and is refused at offset 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return err(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[data_len - 1]),
                           data_len - 1));
  }
  return out;
}

}  // namespace vaxo
