#include "framework/command_args.hpp"

#include <fmt/format.h>

namespace vaxo {

std::string missing_argument_error(std::string_view command, std::string_view key) {
  return fmt::format("Command {} is missing the required argument \"{}\"", command, key);
}

std::string invalid_argument_error(std::string_view command, std::string_view key, std::string_view fault) {
  return fmt::format("Invalid argument \"{}\" for command {}: {}", key, command, fault);
}

std::string state_not_managed_error(std::string_view command, std::string_view parameter) {
  return fmt::format("State \"{}\" of command {} is not managed", parameter, command);
}

Result<const Json*> CommandArgs::field(std::string_view key) const {
  if (!arguments_.is_object()) {
    return err(invalid_argument_error(command_, key, "the arguments are not a JSON object"));
  }
  const Json* v = find_field(arguments_, key);
  if (!v) return err(missing_argument_error(command_, key));
  return v;
}

Error CommandArgs::wrong_type(std::string_view key, std::string_view expected, const Json& found) const {
  return err(invalid_argument_error(command_, key, fmt::format("expected {}, found {}", expected, json_kind(found))));
}

Result<std::string> CommandArgs::string(std::string_view key) const {
  auto v = field(key);
  if (!v) return err(v.error());
  if (!(*v)->is_string()) return wrong_type(key, "a string", **v);
  return (*v)->get<std::string>();
}

Result<bool> CommandArgs::boolean(std::string_view key) const {
  auto v = field(key);
  if (!v) return err(v.error());
  if (!(*v)->is_boolean()) return wrong_type(key, "a boolean", **v);
  return (*v)->get<bool>();
}

Result<std::optional<std::string>> CommandArgs::optional_string(std::string_view key) const {
  if (!arguments_.is_object()) {
    return err(invalid_argument_error(command_, key, "the arguments are not a JSON object"));
  }
  const Json* v = find_field(arguments_, key, true);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return wrong_type(key, "a string", *v);
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::vector<std::string>> CommandArgs::strings(std::string_view key) const {
  auto v = field(key);
  if (!v) return err(v.error());
  if (!(*v)->is_array()) return wrong_type(key, "an array of strings", **v);
  std::vector<std::string> out;
  for (const Json& item : **v) {
    if (!item.is_string()) return wrong_type(key, "an array of strings", item);
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<double> CommandArgs::number(std::string_view key) const {
  auto v = field(key);
  if (!v) return err(v.error());
  if (!(*v)->is_number()) return wrong_type(key, "a number", **v);
  return (*v)->get<double>();
}

Result<Json> CommandArgs::value(std::string_view key) const {
  auto v = field(key);
  if (!v) return err(v.error());
  return **v;
}

Result<std::uint32_t> CommandArgs::u32(std::string_view key) const {
  auto v = field(key);
  if (!v) return err(v.error());
  auto n = json_as_u32(**v);
  if (!n) return wrong_type(key, "an integer from 0 to 4294967295", **v);
  return *n;
}

bool CommandArgs::has(std::string_view key) const {
  return arguments_.is_object() && find_field(arguments_, key, /*null_is_absent=*/true) != nullptr;
}

}  // namespace vaxo
