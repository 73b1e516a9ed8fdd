#pragma once
// JSON rules shared by the whole program:
//  - objects assembled as maps are `Json` (keys in ascending byte order);
//    records written field by field are `OrderedJson` (declared order);
//  - outside input (page, network) is parsed with a nesting limit of 128;
//  - writing never throws on invalid UTF-8: such bytes become U+FFFD;
//  - typed decoding is strict: an integer field takes only JSON integers in range.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kMaxJsonDepth = 128;

// True when arrays/objects nest deeper than `max_depth` (strings are skipped).
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// True when `text` is exactly one JSON value (RFC 8259, surrounding
// whitespace allowed) with valid UTF-8 and paired \u surrogates: what the
// reader accepts, at any depth. One pass, no values built: cheap enough to
// check every message on its way into a page.
bool json_well_formed(std::string_view text);

// What a repeated key in one object does: the last one wins, or the text is refused.
enum class JsonKeys { LastWins, Unique };

// The one reader of outside input (page messages, network answers, stored
// files): refuses nesting deeper than 128, trailing garbage and any NUL byte.
// A number written "-0" is kept as the double -0.0.
Result<Json> parse_json(std::string_view text, JsonKeys keys = JsonKeys::LastWins);
Result<OrderedJson> parse_json_ordered(std::string_view text);

// Compact text; invalid UTF-8 inside strings is replaced, never thrown.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);

// Strict scalar views of a JSON value: nullopt unless the value has exactly that
// kind and fits. 80.0, 1e2 and -1 are not unsigned integers.
std::optional<std::uint64_t> json_as_u64(const Json& v);
std::optional<std::int64_t> json_as_i64(const Json& v);
std::optional<std::uint32_t> json_as_u32(const Json& v);
std::optional<std::string> json_as_string(const Json& v);
std::optional<bool> json_as_bool(const Json& v);

// Field access for typed decoders. `find_field` returns nullptr for an absent
// key, and also for null when `null_is_absent` is set.
const Json* find_field(const Json& object, std::string_view key, bool null_is_absent = false);

// The JSON kind of a value as a word ("null", "boolean", "integer", "floating point",
// "string", "sequence", "map") for decode errors.
std::string_view json_kind(const Json& v);

}  // namespace vaxo
