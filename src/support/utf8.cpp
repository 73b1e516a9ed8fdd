#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vaxo {

namespace {
// Width of a sequence by its lead byte; 0 for bytes that cannot start one.
inline int lead_width(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

// Valid range of the second byte given the lead byte (excludes overlongs and surrogates).
inline bool second_ok(unsigned char lead, unsigned char c) {
  switch (lead) {
    case 0xE0: return c >= 0xA0 && c <= 0xBF;
    case 0xED: return c >= 0x80 && c <= 0x9F;
    case 0xF0: return c >= 0x90 && c <= 0xBF;
    case 0xF4: return c >= 0x80 && c <= 0x8F;
    default: return c >= 0x80 && c <= 0xBF;
  }
}
}  // namespace

Utf8Scan utf8_scan(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    // ASCII fast path.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int width = lead_width(c);
    if (width == 0) return {i, 1, false};
    // Check continuation bytes one by one; the maximal subpart ends at the first bad one.
    for (int k = 1; k < width; ++k) {
      if (i + k >= size) return {i, 0, false};  // truncated, may complete later
      unsigned char d = p[i + k];
      bool ok = (k == 1) ? second_ok(c, d) : (d >= 0x80 && d <= 0xBF);
      if (!ok) return {i, static_cast<std::size_t>(k), false};
    }
    i += width;
  }
  return {size, 0, true};
}

void utf8_lossy_append(std::string& out, std::string_view bytes) {
  const char* data = bytes.data();
  std::size_t size = bytes.size();
  while (size > 0) {
    Utf8Scan scan = utf8_scan(data, size);
    out.append(data, scan.valid_up_to);
    if (scan.complete) return;
    out.append(kReplacementChar);
    std::size_t skip = scan.error_len == 0 ? size - scan.valid_up_to : scan.error_len;
    data += scan.valid_up_to + skip;
    size -= scan.valid_up_to + skip;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8_lossy_append(out, bytes);
  return out;
}

}  // namespace vaxo
