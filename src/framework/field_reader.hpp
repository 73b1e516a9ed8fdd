#pragma once
// The one strict reader of named JSON fields. Each family of decoders (a
// command's arguments, the file bridge's records, an authorized operation)
// reads with the same rules and writes its faults with texts of its own,
// given as a FieldTexts:
//   - a required field that is missing, or null where null is not allowed,
//     fails (missing / wrong type); optional fields take null as absent;
//   - integers are strict: 80.0, 1e2 and -1 are not unsigned integers; a JSON
//     integer of the wrong range is "out of range", anything else "wrong type";
//   - a channel reference is the string "__CHANNEL__:" followed by decimal
//     digits (an optional leading "+"), at most 2^32 - 1.
// The reader never throws.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

// What a field was expected to hold.
enum class FieldKind { String, Boolean, Number, U16, U32, U64, I64, Strings, StringMap, Channel };

struct FieldTexts {
  // A required field is absent.
  std::function<std::string(std::string_view key)> missing;
  // The field holds a value of another kind (for a channel: a string that is
  // not a reference, too).
  std::function<std::string(std::string_view key, FieldKind expected, const Json& found)> wrong_type;
  // An integer outside the expected range; empty: written as a wrong type.
  std::function<std::string(std::string_view key, FieldKind expected, const Json& found)> out_of_range;
  // The fields were not read from a JSON object.
  std::function<std::string(std::string_view key)> not_an_object;

  // Every fault reads as the one text (a decoder that does not tell which).
  static FieldTexts uniform(std::string text);
};

inline constexpr std::string_view kChannelArgPrefix = "__CHANNEL__:";

// "__CHANNEL__:N" -> N; absent for anything else.
std::optional<std::uint32_t> parse_channel_ref(std::string_view text);

class FieldReader {
 public:
  // Both are borrowed and must outlive the reader.
  FieldReader(const Json& object, const FieldTexts& texts) : object_(object), texts_(texts) {}

  Result<std::string> string(std::string_view key) const;
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Absent: `fallback`; null is a wrong type.
  Result<bool> boolean_or(std::string_view key, bool fallback) const;
  // Any JSON number.
  Result<double> number(std::string_view key) const;
  // Any value that is present, null included.
  Result<Json> value(std::string_view key) const;
  Result<std::vector<std::string>> strings(std::string_view key) const;
  // An object whose values are strings, in the object's key order.
  Result<std::optional<std::vector<std::pair<std::string, std::string>>>> optional_string_map(
      std::string_view key) const;

  Result<std::uint16_t> u16(std::string_view key) const { return integer<std::uint16_t>(key, FieldKind::U16); }
  Result<std::uint32_t> u32(std::string_view key) const { return integer<std::uint32_t>(key, FieldKind::U32); }
  Result<std::optional<std::uint16_t>> optional_u16(std::string_view key) const {
    return optional_integer<std::uint16_t>(key, FieldKind::U16);
  }
  Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const {
    return optional_integer<std::uint64_t>(key, FieldKind::U64);
  }
  Result<std::optional<std::int64_t>> optional_i64(std::string_view key) const {
    return optional_integer<std::int64_t>(key, FieldKind::I64);
  }

  // The id of a channel reference.
  Result<std::uint32_t> channel(std::string_view key) const;

  // Whether `key` is present with a value other than null.
  bool has(std::string_view key) const;

  const Json& object() const { return object_; }

 private:
  Result<const Json*> required(std::string_view key) const;
  Result<const Json*> optional(std::string_view key) const;  // null: absent
  Error wrong_type(std::string_view key, FieldKind expected, const Json& found) const;
  Result<std::int64_t> signed_value(std::string_view key, FieldKind kind, const Json& v, std::int64_t lo,
                                    std::int64_t hi) const;
  Result<std::uint64_t> unsigned_value(std::string_view key, FieldKind kind, const Json& v, std::uint64_t hi) const;

  template <class T>
  Result<T> from_json(std::string_view key, FieldKind kind, const Json& v) const {
    if constexpr (std::is_signed_v<T>) {
      auto n = signed_value(key, kind, v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
      if (!n) return err(n.error());
      return static_cast<T>(*n);
    } else {
      auto n = unsigned_value(key, kind, v, std::numeric_limits<T>::max());
      if (!n) return err(n.error());
      return static_cast<T>(*n);
    }
  }
  template <class T>
  Result<T> integer(std::string_view key, FieldKind kind) const {
    auto v = required(key);
    if (!v) return err(v.error());
    return from_json<T>(key, kind, **v);
  }
  template <class T>
  Result<std::optional<T>> optional_integer(std::string_view key, FieldKind kind) const {
    auto v = optional(key);
    if (!v) return err(v.error());
    if (!*v) return std::optional<T>();
    auto n = from_json<T>(key, kind, **v);
    if (!n) return err(n.error());
    return std::optional<T>(*n);
  }

  const Json& object_;
  const FieldTexts& texts_;
};

}  // namespace vaxo
