#include "support/json.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "support/utf8.hpp"

namespace vaxo {

bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

namespace {

// Reads JSON text without building values; every scan_* returns the position
// after what it read, or nullptr when the text is not well formed there.
struct WellFormed {
  using P = const unsigned char*;

  static P skip_space(P p, P end) {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    return p;
  }

  static P scan_hex4(P p, P end, unsigned& value) {
    if (end - p < 4) return nullptr;
    value = 0;
    for (int i = 0; i < 4; ++i, ++p) {
      unsigned d;
      if (*p >= '0' && *p <= '9') d = *p - '0';
      else if (*p >= 'a' && *p <= 'f') d = *p - 'a' + 10;
      else if (*p >= 'A' && *p <= 'F') d = *p - 'A' + 10;
      else return nullptr;
      value = value << 4 | d;
    }
    return p;
  }

  // True when none of the 8 bytes is '"', '\\', a control character or non-ASCII.
  static bool plain8(P p) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
    const auto zero_byte = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t special = zero_byte(x ^ (ones * '"')) | zero_byte(x ^ (ones * '\\')) |
                                  ((x - ones * 0x20) & ~x) | x;
    return (special & highs) == 0;
  }

  // `p` is just past the opening quote.
  static P scan_string(P p, P end) {
    for (;;) {
      while (end - p >= 8 && plain8(p)) p += 8;
      if (p >= end) return nullptr;
      const unsigned c = *p;
      if (c == '"') return p + 1;
      if (c < 0x20) return nullptr;
      if (c == '\\') {
        if (++p >= end) return nullptr;
        switch (*p) {
          case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': ++p; break;
          case 'u': {
            unsigned unit;
            if (!(p = scan_hex4(p + 1, end, unit))) return nullptr;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return nullptr;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              // A high surrogate takes a low one right after it.
              if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
              if (!(p = scan_hex4(p + 2, end, unit)) || unit < 0xDC00 || unit > 0xDFFF) return nullptr;
            }
            break;
          }
          default: return nullptr;
        }
        continue;
      }
      if (c < 0x80) {
        ++p;
        continue;
      }
      // A multi-byte sequence: no overlong forms, surrogates or values past U+10FFFF.
      std::size_t length;
      unsigned low = 0x80, high = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) length = 2;
      else if (c >= 0xE0 && c <= 0xEF) length = 3, low = c == 0xE0 ? 0xA0 : 0x80, high = c == 0xED ? 0x9F : 0xBF;
      else if (c >= 0xF0 && c <= 0xF4) length = 4, low = c == 0xF0 ? 0x90 : 0x80, high = c == 0xF4 ? 0x8F : 0xBF;
      else return nullptr;
      if (static_cast<std::size_t>(end - p) < length) return nullptr;
      if (p[1] < low || p[1] > high) return nullptr;
      for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return nullptr;
      p += length;
    }
  }

  static P scan_digits(P p, P end) {
    const P start = p;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    return p == start ? nullptr : p;
  }

  static P scan_number(P p, P end) {
    if (p < end && *p == '-') ++p;
    if (p >= end) return nullptr;
    if (*p == '0') ++p;
    else if (!(p = scan_digits(p, end))) return nullptr;
    if (p < end && *p == '.' && !(p = scan_digits(p + 1, end))) return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!(p = scan_digits(p, end))) return nullptr;
    }
    return p;
  }

  static P scan_word(P p, P end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return nullptr;
    return p + word.size();
  }

  // `p` is at a member's key; reads `"key" :` and the space after it.
  static P scan_key(P p, P end) {
    if (p >= end || *p != '"' || !(p = scan_string(p + 1, end))) return nullptr;
    p = skip_space(p, end);
    if (p >= end || *p != ':') return nullptr;
    return skip_space(p + 1, end);
  }

  static bool run(P p, P end) {
    // The open containers, innermost last: iterative, so depth costs no stack.
    std::vector<char> open;
    p = skip_space(p, end);
    for (;;) {
      // A value starts at p.
      if (p >= end) return false;
      switch (*p) {
        case '{':
          p = skip_space(p + 1, end);
          if (p < end && *p == '}') {
            ++p;
            break;
          }
          open.push_back('}');
          if (!(p = scan_key(p, end))) return false;
          continue;
        case '[':
          p = skip_space(p + 1, end);
          if (p < end && *p == ']') {
            ++p;
            break;
          }
          open.push_back(']');
          continue;
        case '"': p = scan_string(p + 1, end); break;
        case 't': p = scan_word(p, end, "true"); break;
        case 'f': p = scan_word(p, end, "false"); break;
        case 'n': p = scan_word(p, end, "null"); break;
        default: p = scan_number(p, end); break;
      }
      // After a value: close containers until another value is due.
      for (;;) {
        if (!p) return false;
        p = skip_space(p, end);
        if (open.empty()) return p == end;
        if (p >= end) return false;
        if (*p == ',') {
          p = skip_space(p + 1, end);
          if (open.back() == '}' && !(p = scan_key(p, end))) return false;
          break;
        }
        if (*p != open.back()) return false;
        open.pop_back();
        ++p;
      }
    }
  }
};

}  // namespace

bool json_well_formed(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return WellFormed::run(p, p + text.size());
}

template <class J>
static Result<J> parse_impl(std::string_view text, JsonKeys keys) {
  // The library's lexer takes a NUL byte for the end of its input, so
  // "1\0garbage" would read as 1. No JSON text holds a raw NUL (inside a
  // string it is an unescaped control character), so refuse it here, once.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos)
    return err(fmt::format("syntax error at byte {}: a NUL byte is not JSON", nul + 1));
  if (json_nesting_exceeds(text)) return err("recursion limit exceeded");
  // The reader stores "-0" as the integer 0; keep it as the double it is, so
  // that a digest of what the page sent writes "-0.0".
  std::string duplicate;
  std::vector<std::set<std::string>> seen;
  typename J::parser_callback_t keep_minus_zero = [&](int, typename J::parse_event_t event, J& parsed) {
    if (keys == JsonKeys::Unique) {
      // One set of keys per open object; a key seen twice in it refuses the text.
      if (event == J::parse_event_t::object_start) seen.emplace_back();
      if (event == J::parse_event_t::object_end) seen.pop_back();
      if (event == J::parse_event_t::key && !seen.back().insert(parsed.template get<std::string>()).second &&
          duplicate.empty())
        duplicate = parsed.template get<std::string>();
    }
    if (event == J::parse_event_t::value && parsed.type() == J::value_t::number_integer &&
        parsed.template get<std::int64_t>() == 0) {
      parsed = -0.0;
    }
    return true;
  };
  try {
    J parsed = J::parse(text.begin(), text.end(), keep_minus_zero);
    if (!duplicate.empty()) return err(fmt::format("duplicate key \"{}\"", duplicate));
    return parsed;
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

Result<Json> parse_json(std::string_view text, JsonKeys keys) { return parse_impl<Json>(text, keys); }
Result<OrderedJson> parse_json_ordered(std::string_view text) {
  return parse_impl<OrderedJson>(text, JsonKeys::LastWins);
}

template <class J>
static void sanitize_strings(J& value) {
  if (value.is_string()) {
    auto& s = value.template get_ref<std::string&>();
    if (!utf8_valid(s)) s = utf8_lossy(s);
  } else if (value.is_object()) {
    // Keys may be invalid too: rebuild the object with repaired keys.
    J repaired = J::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      J child = it.value();
      sanitize_strings(child);
      repaired[utf8_valid(it.key()) ? it.key() : utf8_lossy(it.key())] = std::move(child);
    }
    value = std::move(repaired);
  } else if (value.is_array()) {
    for (auto& child : value) sanitize_strings(child);
  }
}

template <class J>
static std::string dump_impl(const J& value) {
  try {
    return value.dump();
  } catch (const nlohmann::json::type_error&) {
    // Invalid UTF-8 somewhere: repair a copy. Rare, so the fast path stays a plain dump.
    J copy = value;
    sanitize_strings(copy);
    return copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

std::string dump_json(const Json& value) { return dump_impl(value); }
std::string dump_json(const OrderedJson& value) { return dump_impl(value); }

std::optional<std::uint64_t> json_as_u64(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i >= 0) return static_cast<std::uint64_t>(i);
  }
  return std::nullopt;
}

std::optional<std::int64_t> json_as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint32_t> json_as_u32(const Json& v) {
  auto u = json_as_u64(v);
  if (u && *u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(*u);
  return std::nullopt;
}

std::optional<std::string> json_as_string(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return std::nullopt;
}

std::optional<bool> json_as_bool(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  return std::nullopt;
}

const Json* find_field(const Json& object, std::string_view key, bool null_is_absent) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  if (null_is_absent && it->is_null()) return nullptr;
  return &*it;
}

std::string_view json_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace vaxo
