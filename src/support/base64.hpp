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

// The decoded length of a text that base64_decode accepts (for limits checked before decoding).
inline std::size_t base64_decoded_upper_bound(std::size_t text_len) { return text_len / 4 * 3; }

}  // namespace vaxo
