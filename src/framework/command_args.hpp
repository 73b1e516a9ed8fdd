#pragma once
// Decoding of a command's named arguments, with the dispatcher's error texts.
// Arguments are read in the order of the handler's parameters; the first
// failure rejects the call before the body runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/field_reader.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view fault);
std::string state_not_managed_error(std::string_view command, std::string_view parameter);

// The texts of a command's argument faults, for a FieldReader.
FieldTexts command_field_texts(std::string_view command);

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& arguments)
      : command_(command), texts_(command_field_texts(command)), fields_(arguments, texts_) {}
  CommandArgs(const CommandArgs& other) : CommandArgs(other.command_, other.arguments()) {}
  CommandArgs& operator=(const CommandArgs&) = delete;

  Result<std::string> string(std::string_view key) const { return fields_.string(key); }
  Result<bool> boolean(std::string_view key) const { return fields_.boolean(key); }
  // Absent or null: none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const {
    return fields_.optional_string(key);
  }
  // An array of strings.
  Result<std::vector<std::string>> strings(std::string_view key) const { return fields_.strings(key); }
  // Any finite JSON number.
  Result<double> number(std::string_view key) const { return fields_.number(key); }
  // Any JSON value (null included) that is present.
  Result<Json> value(std::string_view key) const { return fields_.value(key); }
  // A JSON integer from 0 to 4294967295 (80.0, 1e2 and -1 are refused).
  Result<std::uint32_t> u32(std::string_view key) const { return fields_.u32(key); }
  // The id of a channel reference "__CHANNEL__:N".
  Result<std::uint32_t> channel(std::string_view key) const { return fields_.channel(key); }
  // Whether `key` is present with a value other than null.
  bool has(std::string_view key) const { return fields_.has(key); }

 private:
  const Json& arguments() const { return fields_.object(); }

  std::string_view command_;
  FieldTexts texts_;
  FieldReader fields_;
};

}  // namespace vaxo
