#pragma once
// UTF-8 validation and lossy conversion. Each maximal invalid subpart (as the
// Unicode standard defines it) becomes one U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

namespace vaxo {

inline constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

struct Utf8Scan {
  std::size_t valid_up_to;  // bytes [0, valid_up_to) are valid UTF-8
  // 0: input ended inside a sequence that could still be completed (or no error);
  // otherwise the length of the invalid subpart starting at valid_up_to.
  std::size_t error_len;
  bool complete;  // the whole input is valid
};

// Width of a sequence by its lead byte: 1 for ASCII, 2 to 4, and 0 for a
// byte that cannot start one.
inline int utf8_lead_width(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Whether `c` may follow `lead` as its second byte (no overlongs, no
// surrogates, nothing above U+10FFFF).
inline bool utf8_second_ok(unsigned char lead, unsigned char c) {
  switch (lead) {
    case 0xE0: return c >= 0xA0 && c <= 0xBF;
    case 0xED: return c >= 0x80 && c <= 0x9F;
    case 0xF0: return c >= 0x90 && c <= 0xBF;
    case 0xF4: return c >= 0x80 && c <= 0x8F;
    default: return c >= 0x80 && c <= 0xBF;
  }
}

// Scans until the first error. ASCII runs are checked eight bytes at a time.
Utf8Scan utf8_scan(const char* data, std::size_t size);

inline bool utf8_valid(std::string_view s) { return utf8_scan(s.data(), s.size()).complete; }

// Appends `bytes` to `out` with invalid subparts replaced. An incomplete sequence
// at the end is replaced too.
void utf8_lossy_append(std::string& out, std::string_view bytes);
std::string utf8_lossy(std::string_view bytes);

}  // namespace vaxo
