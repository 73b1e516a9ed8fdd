#include "bridge/files/file_bridge.hpp"

#include <fmt/format.h>

#include "bridge/authorization/authorization.hpp"
#include "bridge/files/file_bridge_entries.hpp"
#include "bridge/files/file_bridge_read.hpp"
#include "bridge/files/file_bridge_write.hpp"

namespace vaxo {

namespace {

// A copy of `key`, or null when the operation does not have it.
Json copy_or_null(const Json& operation, std::string_view key) {
  const Json* value = find_field(operation, key);
  return value ? *value : Json(nullptr);
}

}  // namespace

Result<Json> authorized_desktop_file_request(const CallingWindow& window, std::string_view authorization_id,
                                             const Json& message, const AgentActivitySink& activity) {
  auto approved = authorize_desktop_operation(window, authorization_id, message, activity);
  if (!approved.ok()) return err(approved.error());
  return run_desktop_file_request(*approved);
}

Result<Json> run_desktop_file_request(const Json& approved_operation) {
  auto type = check_operation_type(approved_operation,
                                   {"file_stat", "file_read", "file_write", "file_append", "file_remove", "file_list"});
  if (!type.ok()) return err(type.error());
  auto request = build_desktop_file_request(approved_operation, *type);
  if (!request.ok()) return err(request.error());
  return execute_desktop_file_request(std::move(request.value()));
}

Result<Json> probe_desktop_file_bridge() {
  DesktopFileRequest request = Json::object();
  request["type"] = "file_stat";
  request["path"] = ".";
  return execute_desktop_file_request(std::move(request));
}

Result<DesktopFileRequest> build_desktop_file_request(const Json& approved_operation, std::string_view type) {
  const Json* path = find_field(approved_operation, "path");
  if (!path) return err("File path is missing");
  DesktopFileRequest request = Json::object();
  request["type"] = std::string(type);
  request["path"] = *path;
  if (type == "file_read") {
    const Json* range = find_field(approved_operation, "range");
    bool is_array = range && range->is_array();
    request["range_start"] = is_array && range->size() >= 1 ? (*range)[0] : Json(nullptr);
    request["range_end"] = is_array && range->size() >= 2 ? (*range)[1] : Json(nullptr);
    request["max_full_bytes"] = copy_or_null(approved_operation, "maxFullBytes");
    request["max_result_bytes"] = copy_or_null(approved_operation, "maxResultBytes");
  } else if (type == "file_write" || type == "file_append") {
    const Json* is_base64 = find_field(approved_operation, "isBase64");
    request["content"] = copy_or_null(approved_operation, "content");
    request["is_base64"] = is_base64 && is_base64->is_boolean() && is_base64->get<bool>();
    request["allowed_root"] = copy_or_null(approved_operation, "allowedRoot");
  }
  return request;
}

Result<Json> execute_desktop_file_request(DesktopFileRequest request) {
  const Json* type_value = find_field(request, "type");
  if (!type_value || !type_value->is_string()) return err("Desktop file request is missing a type");
  const std::string type = type_value->get<std::string>();
  // Written strictly: a path is never altered on its way to the operation
  // (invalid UTF-8 fails here rather than being replaced).
  std::string text;
  try {
    text = request.dump();
  } catch (const nlohmann::json::exception& e) {
    return err(fmt::format("Failed to serialize desktop file request: {}", e.what()));
  }
  Result<std::string> answer = err("");
  if (type == "file_stat") {
    answer = stat_desktop_file(text);
  } else if (type == "file_list") {
    answer = list_desktop_directory(text);
  } else if (type == "file_remove") {
    answer = remove_desktop_path(text);
  } else if (type == "file_read") {
    answer = read_desktop_file(text);
  } else if (type == "file_write") {
    answer = write_desktop_file_request(text, false);
  } else if (type == "file_append") {
    answer = write_desktop_file_request(text, true);
  } else {
    return err(fmt::format("Unsupported desktop file request type: {}", type));
  }
  if (!answer.ok()) return err(answer.error());
  auto value = parse_json(*answer);
  if (!value.ok()) return err(fmt::format("Failed to parse desktop file response: {}", value.error()));
  return std::move(value.value());
}

}  // namespace vaxo
