/*
 * Words the faults of a command's arguments and packs the texts as callbacks for a FieldReader.
 * The reader decides which fault applies and calls back with the key; the closures add the
 * command's name. The out_of_range callback stays unset, so an integer beyond its range is worded
 * as a wrong type too, for example "expected an integer from 0 to 65535, found ...".
 */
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

namespace {

std::string_view expected_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return "a string";
    case FieldKind::Boolean: return "a boolean";
    case FieldKind::Number: return "a number";
    case FieldKind::U16: return "an integer from 0 to 65535";
    case FieldKind::U32: return "an integer from 0 to 4294967295";
    case FieldKind::U64: return "an integer from 0 to 18446744073709551615";
    case FieldKind::I64: return "an integer";
    case FieldKind::Strings: return "an array of strings";
    case FieldKind::StringMap: return "an object of strings";
    case FieldKind::Channel: return "a channel reference";
  }
  return "a value";
}

}  // namespace

FieldTexts command_field_texts(std::string_view command) {
  FieldTexts texts;
  // The closures hold a view of the command's name, not a copy, so its characters must outlive the
  // returned texts.
  texts.missing = [command](std::string_view key) { return missing_argument_error(command, key); };
  texts.wrong_type = [command](std::string_view key, FieldKind expected, const Json& found) {
    // Such a string has the right JSON type but the wrong form, so the text shows the form; a
    // number falls through to the general wording.
    if (expected == FieldKind::Channel && found.is_string()) {
      return invalid_argument_error(command, key,
                                    fmt::format("expected a channel reference \"{}<id>\"", kChannelArgPrefix));
    }
    return invalid_argument_error(command, key,
                                  fmt::format("expected {}, found {}", expected_text(expected), json_kind(found)));
  };
  texts.not_an_object = [command](std::string_view key) {
    return invalid_argument_error(command, key, "the arguments are not a JSON object");
  };
  return texts;
}

}  // namespace vaxo
