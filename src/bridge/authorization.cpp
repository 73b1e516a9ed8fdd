#include "bridge/authorization.hpp"

namespace vaxo {

// Placeholder until the backend exchange lands: nothing is ever approved.
Result<Json> authorize_desktop_operation(const CallingWindow&, std::string_view, const Json&,
                                         const AgentActivitySink&, const AuthorizationDiagnostics*) {
  return err("Desktop operation authorization unavailable");
}

Result<std::string> check_operation_type(const Json& operation, std::initializer_list<std::string_view> accepted) {
  const Json* type = find_field(operation, "type");
  if (!type || !type->is_string()) return err("Desktop operation type is missing");
  const auto& text = type->get_ref<const std::string&>();
  for (std::string_view candidate : accepted) {
    if (text == candidate) return text;
  }
  return err("Desktop operation type is not allowed here");
}

}  // namespace vaxo
