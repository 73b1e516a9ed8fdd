#pragma once
// Decoding of a command's named arguments, with the dispatcher's error texts.
// Arguments are read in the order of the handler's parameters; the first
// failure rejects the call before the body runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

std::string missing_argument_error(std::string_view command, std::string_view key);
std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view fault);
std::string state_not_managed_error(std::string_view command, std::string_view parameter);

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& arguments) : command_(command), arguments_(arguments) {}

  Result<std::string> string(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  // Absent or null: none.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  // An array of strings.
  Result<std::vector<std::string>> strings(std::string_view key) const;
  // Any finite JSON number.
  Result<double> number(std::string_view key) const;
  // Any JSON value (null included) that is present.
  Result<Json> value(std::string_view key) const;
  // A JSON integer from 0 to 4294967295 (80.0, 1e2 and -1 are refused).
  Result<std::uint32_t> u32(std::string_view key) const;
  // Whether `key` is present with a value other than null.
  bool has(std::string_view key) const;

 private:
  Result<const Json*> field(std::string_view key) const;
  Error wrong_type(std::string_view key, std::string_view expected, const Json& found) const;

  std::string_view command_;
  const Json& arguments_;
};

}  // namespace vaxo
