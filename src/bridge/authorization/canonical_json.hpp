#pragma once
// The canonical JSON text that operation digests are computed over, byte for
// byte the text the backend computes for the same operation:
//  - compact, object members sorted by the bytes of their names, arrays in order;
//  - strings escape only '"', '\\' and characters below U+0020 (\b \t \n \f \r
//    by name, the rest as \u00XX); everything else is raw UTF-8;
//  - integers written without fraction or exponent that fit u64 (or i64 when
//    negative) in plain decimal; every other number, -0 included, as the
//    shortest decimal that reads back to the same double: plain with at least
//    one digit after the point for 1e-5 <= |x| < 1e16, else mantissa "e" exponent.

#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

// Fails on invalid UTF-8 and on non-finite numbers.
Result<std::string> canonical_json(const Json& value);

// The shortest round-trip text of a finite double in the layout above.
std::string canonical_double(double value);

// SHA-256 of the canonical text as 64 lowercase hexadecimal digits; the error
// text is "Invalid Desktop operation".
Result<std::string> operation_digest(const Json& value);

}  // namespace vaxo
