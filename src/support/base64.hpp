#pragma once
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

// Standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// The same, appended to `out` in place (one allocation, no temporary).
void base64_encode_append(std::string& out, std::string_view bytes);
inline std::size_t base64_encoded_size(std::size_t byte_len) { return (byte_len + 2) / 3 * 4; }

// Strict standard decoding: the canonical encoding only (padding required, no
// whitespace or line breaks, unused bits of the last symbol zero). The error
// describes the fault ("Invalid symbol 36, offset 3.", "Invalid padding", ...).
Result<std::string> base64_decode(std::string_view text);

}  // namespace vaxo
