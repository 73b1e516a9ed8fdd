#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

class Uuid {
 public:
  Uuid() = default;
  explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

  // Version 4, from the operating system's random generator.
  static Uuid new_v4();
  // Simple (32 hex digits), hyphenated, braced "{…}" and "urn:uuid:…" forms;
  // hexadecimal digits in either case. The error describes the fault.
  static Result<Uuid> parse(std::string_view text);

  std::string simple() const;      // 32 lowercase hexadecimal characters
  std::string hyphenated() const;  // 8-4-4-4-12, lowercase
  int version() const { return bytes_[6] >> 4; }
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vaxo
