#include "support/json.hpp"

#include <limits>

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

template <class J>
static Result<J> parse_impl(std::string_view text) {
  if (json_nesting_exceeds(text)) return err("recursion limit exceeded");
  // The reader stores "-0" as the integer 0; keep it as the double it is, so
  // that a digest of what the page sent writes "-0.0".
  typename J::parser_callback_t keep_minus_zero = [](int, typename J::parse_event_t event, J& parsed) {
    if (event == J::parse_event_t::value && parsed.type() == J::value_t::number_integer &&
        parsed.template get<std::int64_t>() == 0) {
      parsed = -0.0;
    }
    return true;
  };
  try {
    return J::parse(text.begin(), text.end(), keep_minus_zero);
  } catch (const nlohmann::json::exception& e) {
    return err(e.what());
  }
}

Result<Json> parse_json(std::string_view text) { return parse_impl<Json>(text); }
Result<OrderedJson> parse_json_ordered(std::string_view text) { return parse_impl<OrderedJson>(text); }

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

std::optional<std::uint16_t> json_as_u16(const Json& v) {
  auto u = json_as_u64(v);
  if (u && *u <= std::numeric_limits<std::uint16_t>::max()) return static_cast<std::uint16_t>(*u);
  return std::nullopt;
}

std::optional<double> json_as_f64(const Json& v) {
  if (v.is_number()) return v.get<double>();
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
