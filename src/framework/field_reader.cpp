/*
 * Looks up named fields in a borrowed JSON object and copies them out as checked C++ values. Each
 * typed reader first gets a pointer into the object from required, optional or a lookup of its
 * own, then tests the JSON kind before converting, because a mismatched get would throw. Faults
 * come back as errors worded by the FieldTexts callbacks.
 */
#include "framework/field_reader.hpp"

#include <charconv>
#include <limits>

namespace vaxo {

std::optional<std::uint32_t> parse_channel_ref(std::string_view text) {
  if (!text.starts_with(kChannelArgPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kChannelArgPrefix.size());
  // Decimal digits with an optional leading "+", within 32 bits.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // The empty test comes first because digits[0] needs a character. One "+" is already gone, so
  // "++5" and "+-5" are refused here.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;
  std::uint32_t id = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // from_chars stops at the first non-digit, so "12x" yields 12 with `end` before the x; comparing
  // `end` refuses it. "4294967296" fails through `ec`, as it exceeds 32 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

FieldTexts FieldTexts::uniform(std::string text) {
  auto one = [text](std::string_view) { return text; };
  auto typed = [text](std::string_view, FieldKind, const Json&) { return text; };
  // Filled by position: missing, wrong_type, out_of_range, not_an_object. A reordering of the
  // struct's members must be followed here.
  return FieldTexts{one, typed, typed, one};
}

Result<const Json*> FieldReader::required(std::string_view key) const {
  if (!object_.is_object()) return err(texts_.not_an_object(key));
  const Json* v = find_field(object_, key);
  if (!v) return err(texts_.missing(key));
  return v;
}

Result<const Json*> FieldReader::optional(std::string_view key) const {
  if (!object_.is_object()) return err(texts_.not_an_object(key));
  // A success may hold a null pointer, meaning absent or null. Callers test the Result first, then
  // the pointer.
  return find_field(object_, key, /*null_is_absent=*/true);
}

Error FieldReader::wrong_type(std::string_view key, FieldKind expected, const Json& found) const {
  return err(texts_.wrong_type(key, expected, found));
}

Result<std::int64_t> FieldReader::signed_value(std::string_view key, FieldKind kind, const Json& v, std::int64_t lo,
                                               std::int64_t hi) const {
  if (!v.is_number_integer()) return wrong_type(key, kind, v);
  auto n = json_as_i64(v);
  if (!n || *n < lo || *n > hi) return err((texts_.out_of_range ? texts_.out_of_range : texts_.wrong_type)(key, kind, v));
  return *n;
}

Result<std::uint64_t> FieldReader::unsigned_value(std::string_view key, FieldKind kind, const Json& v,
                                                  std::uint64_t hi) const {
  if (!v.is_number_integer()) return wrong_type(key, kind, v);
  auto n = json_as_u64(v);
  // For a u16 field `hi` is 65535, so 70000 ends here, while 80.0 has already failed above as a
  // wrong type. With no out_of_range text both faults use the wrong_type callback.
  if (!n || *n > hi) return err((texts_.out_of_range ? texts_.out_of_range : texts_.wrong_type)(key, kind, v));
  return *n;
}

Result<std::string> FieldReader::string(std::string_view key) const {
  auto v = required(key);
  if (!v) return err(v.error());
  if (!(*v)->is_string()) return wrong_type(key, FieldKind::String, **v);
  return (*v)->get<std::string>();
}

Result<std::optional<std::string>> FieldReader::optional_string(std::string_view key) const {
  auto v = optional(key);
  if (!v) return err(v.error());
  if (!*v) return std::optional<std::string>();
  if (!(*v)->is_string()) return wrong_type(key, FieldKind::String, **v);
  return std::optional<std::string>((*v)->get<std::string>());
}

Result<bool> FieldReader::boolean(std::string_view key) const {
  auto v = required(key);
  if (!v) return err(v.error());
  if (!(*v)->is_boolean()) return wrong_type(key, FieldKind::Boolean, **v);
  return (*v)->get<bool>();
}

Result<bool> FieldReader::boolean_or(std::string_view key, bool fallback) const {
  if (!object_.is_object()) return err(texts_.not_an_object(key));
  // Looked up directly and not through optional, which would treat null as absent and so hide it
  // behind the fallback.
  const Json* v = find_field(object_, key);
  if (!v) return fallback;
  if (!v->is_boolean()) return wrong_type(key, FieldKind::Boolean, *v);
  return v->get<bool>();
}

Result<double> FieldReader::number(std::string_view key) const {
  auto v = required(key);
  if (!v) return err(v.error());
  if (!(*v)->is_number()) return wrong_type(key, FieldKind::Number, **v);
  return (*v)->get<double>();
}

Result<Json> FieldReader::value(std::string_view key) const {
  auto v = required(key);
  if (!v) return err(v.error());
  // Copies the value, so the result does not depend on the borrowed object's lifetime.
  return **v;
}

Result<std::vector<std::string>> FieldReader::strings(std::string_view key) const {
  auto v = required(key);
  if (!v) return err(v.error());
  if (!(*v)->is_array()) return wrong_type(key, FieldKind::Strings, **v);
  std::vector<std::string> out;
  for (const Json& item : **v) {
    // The fault is given the offending item, not the array: for ["a", 1] the found value is the 1.
    if (!item.is_string()) return wrong_type(key, FieldKind::Strings, item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::optional<std::vector<std::pair<std::string, std::string>>>> FieldReader::optional_string_map(
    std::string_view key) const {
  using Map = std::vector<std::pair<std::string, std::string>>;
  auto v = optional(key);
  if (!v) return err(v.error());
  // Absent and empty stay distinct: no field gives an empty optional, while {} gives an optional
  // that holds an empty list.
  if (!*v) return std::optional<Map>();
  if (!(*v)->is_object()) return wrong_type(key, FieldKind::StringMap, **v);
  Map out;
  for (auto it = (*v)->begin(); it != (*v)->end(); ++it) {
    if (!it.value().is_string()) return wrong_type(key, FieldKind::StringMap, it.value());
    out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return std::optional<Map>(std::move(out));
}

Result<std::uint32_t> FieldReader::channel(std::string_view key) const {
  auto v = required(key);
  if (!v) return err(v.error());
  std::optional<std::uint32_t> id;
  // get_ref needs a string, so the kind is tested first. Any other kind leaves `id` empty and
  // shares the fault of a malformed reference.
  if ((*v)->is_string()) id = parse_channel_ref((*v)->get_ref<const std::string&>());
  if (!id) return wrong_type(key, FieldKind::Channel, **v);
  return *id;
}

bool FieldReader::has(std::string_view key) const {
  // Arguments that are not an object count as "not present" here, where the readers above report
  // an error.
  return object_.is_object() && find_field(object_, key, /*null_is_absent=*/true) != nullptr;
}

}  // namespace vaxo
