/*
 * Finds the first fault in a run of UTF-8 bytes, and makes faulty text valid by copying up to each
 * fault and scanning again after it.
 */
#include "support/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace vaxo {

Utf8Scan utf8_scan(const char* data, std::size_t size) {
  const auto* p = reinterpret_cast<const unsigned char*>(data);
  std::size_t i = 0;
  while (i < size) {
    // ASCII fast path.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      // A set top bit marks a non-ASCII byte; ASCII bytes before it are then passed singly below.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    int width = utf8_lead_width(c);
    if (width == 0) return {i, 1, false};
    // Check continuation bytes one by one; the maximal subpart ends at the first bad one.
    for (int k = 1; k < width; ++k) {
      if (i + k >= size) return {i, 0, false};  // truncated, may complete later
      unsigned char d = p[i + k];
      bool ok = (k == 1) ? utf8_second_ok(c, d) : (d >= 0x80 && d <= 0xBF);
      // The bad byte is not counted, since it may start a character: E2 82 41 gives length 2, and
      // 41 is kept.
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
    // Length 0 means a cut-off tail, replaced as one; the skip is at least 1, so the loop ends.
    std::size_t skip = scan.error_len == 0 ? size - scan.valid_up_to : scan.error_len;
    data += scan.valid_up_to + skip;
    size -= scan.valid_up_to + skip;
  }
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Replacements can outgrow this: one bad byte becomes three.
  out.reserve(bytes.size());
  utf8_lossy_append(out, bytes);
  return out;
}

}  // namespace vaxo
