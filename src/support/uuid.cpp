#include "support/uuid.hpp"

#include <fmt/format.h>

#include "support/random.hpp"

namespace vaxo {

Uuid Uuid::new_v4() {
  std::array<std::uint8_t, 16> b;
  random_bytes(b.data(), b.size());
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return Uuid(b);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string invalid_char(std::string_view text, std::size_t index, std::size_t offset) {
  return fmt::format(
      "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `{}` at {}",
      text[index], index + 1 + offset);
}
}  // namespace

Result<Uuid> Uuid::parse(std::string_view input) {
  std::string_view text = input;
  std::size_t offset = 0;
  if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
    text.remove_prefix(9);
    offset = 9;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
    offset = 1;
  }
  std::array<std::uint8_t, 16> b{};
  if (text.size() == 32) {
    for (std::size_t i = 0; i < 32; ++i) {
      if (hex_value(text[i]) < 0) return err(invalid_char(text, i, offset));
    }
    for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) * 16 + hex_value(text[2 * i + 1]));
    return Uuid(b);
  }
  if (text.size() != 36) {
    // Mixed hyphenation has the hyphenated shape's groups; report those first.
    if (text.find('-') == std::string_view::npos) {
      return err(fmt::format("invalid length: expected length 32 for simple format, found {}", input.size()));
    }
  }
  // Hyphenated: five groups of 8-4-4-4-12.
  static constexpr std::size_t kGroups[5] = {8, 4, 4, 4, 12};
  std::size_t group = 0, group_len = 0, digits = 0;
  std::array<char, 32> hex{};
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-') {
      if (group < 5 && group_len != kGroups[group]) {
        return err(fmt::format("invalid group length in group {}: expected {}, found {}", group, kGroups[group], group_len));
      }
      ++group;
      group_len = 0;
      continue;
    }
    if (hex_value(c) < 0) return err(invalid_char(text, i, offset));
    if (digits < 32) hex[digits] = c;
    ++digits;
    ++group_len;
  }
  if (group != 4) return err(fmt::format("invalid group count: expected 5, found {}", group + 1));
  if (group_len != kGroups[4]) {
    return err(fmt::format("invalid group length in group 4: expected 12, found {}", group_len));
  }
  if (digits != 32 || text.size() != 36) {
    return err(fmt::format("invalid length: expected length 32 for simple format, found {}", input.size()));
  }
  for (std::size_t i = 0; i < 16; ++i) b[i] = static_cast<std::uint8_t>(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
  return Uuid(b);
}

std::string Uuid::simple() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < 16; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 15];
  }
  return out;
}

std::string Uuid::hyphenated() const {
  std::string s = simple();
  return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

}  // namespace vaxo
