/*
 * Carries out the page's file operations and answers in JSON. A page message passes through
 * authorize_desktop_operation, a check of its type, build_desktop_file_request, which renames the
 * fields it needs, and execute_desktop_file_request, which decodes the request and runs the
 * operation. A stage that fails ends the call with its error, so nothing later runs.
 * execute_desktop_file_request also takes requests that skipped the earlier stages, as the probe's
 * does, so it checks type and text encoding itself.
 */
#include "bridge/files/file_bridge.hpp"

#include <fmt/format.h>

#include "bridge/authorization/authorization.hpp"
#include "bridge/files/file_bridge_entries.hpp"
#include "bridge/files/file_bridge_read.hpp"
#include "bridge/files/file_bridge_write.hpp"
#include "bridge/files/file_texts.hpp"
#include "bridge/update_gate.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

// Whether a string anywhere in `value` (keys included) is not valid UTF-8.
bool holds_invalid_utf8(const Json& value) {
  // get_ref looks at the string in place, without a copy of what may be large content.
  if (value.is_string()) return !utf8_valid(value.get_ref<const std::string&>());
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (!utf8_valid(it.key()) || holds_invalid_utf8(it.value())) return true;
  } else if (value.is_array()) {
    for (const Json& item : value)
      if (holds_invalid_utf8(item)) return true;
  }
  return false;
}

// A copy of `key`, or null when the operation does not have it.
Json copy_or_null(const Json& operation, std::string_view key) {
  // Null stands for an absent field, so the built request has the key either way; an explicit null
  // from the page looks the same.
  const Json* value = find_field(operation, key);
  return value ? *value : Json(nullptr);
}

}  // namespace

Result<Json> authorized_desktop_file_request(const CallingWindow& window, std::string_view authorization_id,
                                             const Json& message, const AgentActivitySink& activity,
                                             const std::function<bool()>& wanted) {
  auto approved = authorize_desktop_operation(window, authorization_id, message, activity);
  if (!approved.ok()) return err(approved.error());
  // What runs is the operation the authorization handed back, not the page's message.
  return run_desktop_file_request(*approved, wanted);
}

Result<Json> run_desktop_file_request(const Json& approved_operation, const std::function<bool()>& wanted) {
  // Types outside these six end here, before a request is built.
  auto type = check_operation_type(approved_operation,
                                   {"file_stat", "file_read", "file_write", "file_append", "file_remove", "file_list"});
  if (!type.ok()) return err(type.error());
  auto request = build_desktop_file_request(approved_operation, *type);
  if (!request.ok()) return err(request.error());
  return execute_desktop_file_request(std::move(request.value()), wanted);
}

// Goes straight to execution with a stat of ".", past authorization and building.
Result<Json> probe_desktop_file_bridge() {
  DesktopFileRequest request = Json::object();
  request["type"] = "file_stat";
  request["path"] = ".";
  return execute_desktop_file_request(std::move(request));
}

Result<DesktopFileRequest> build_desktop_file_request(const Json& approved_operation, std::string_view type) {
  const Json* path = find_field(approved_operation, "path");
  // Only presence is checked; the value is copied as it stands, whatever its JSON type.
  if (!path) return err(file_texts::kFilePathMissing);
  DesktopFileRequest request = Json::object();
  request["type"] = std::string(type);
  request["path"] = *path;
  if (type == "file_read") {
    const Json* range = find_field(approved_operation, "range");
    bool is_array = range && range->is_array();
    // [10, 20] gives start 10 and end 20, [10] gives 10 and null, and an empty or non-array range
    // gives two nulls.
    request["range_start"] = is_array && range->size() >= 1 ? (*range)[0] : Json(nullptr);
    request["range_end"] = is_array && range->size() >= 2 ? (*range)[1] : Json(nullptr);
    request["max_full_bytes"] = copy_or_null(approved_operation, "maxFullBytes");
    request["max_result_bytes"] = copy_or_null(approved_operation, "maxResultBytes");
  } else if (type == "file_write" || type == "file_append") {
    const Json* is_base64 = find_field(approved_operation, "isBase64");
    request["content"] = copy_or_null(approved_operation, "content");
    // Only a JSON true counts: a missing field, the text "true" or the number 1 all give false.
    request["is_base64"] = is_base64 && is_base64->is_boolean() && is_base64->get<bool>();
    request["allowed_root"] = copy_or_null(approved_operation, "allowedRoot");
  }
  return request;
}

Result<Json> execute_desktop_file_request(DesktopFileRequest request, const std::function<bool()>& wanted) {
  const Json* type_value = find_field(request, "type");
  if (!type_value || !type_value->is_string()) return err(file_texts::kRequestTypeMissing);
  const std::string type = type_value->get<std::string>();
  // A path is never altered on its way to the operation: text that is not
  // valid UTF-8 fails here rather than being replaced.
  if (holds_invalid_utf8(request)) {
    // Tested before any branch, so it covers content and keys as well as the path.
    return err(file_texts::kRequestNotUtf8);
  }
  if (type == "file_stat") {
    auto decoded = decode_file_stat_request(request);
    if (!decoded.ok()) return err(decoded.error());
    auto answer = stat_desktop_file(*decoded);
    if (!answer.ok()) return err(answer.error());
    Json out = {{"path", answer->path}, {"kind", answer->kind}};
    // sizeBytes is left out, not null, when the stat gave no size.
    if (answer->size_bytes) out["sizeBytes"] = *answer->size_bytes;
    return out;
  }
  if (type == "file_list") {
    auto decoded = decode_file_list_request(request);
    if (!decoded.ok()) return err(decoded.error());
    auto names = list_desktop_directory(*decoded);
    if (!names.ok()) return err(names.error());
    // Made an array at the start, so an empty directory answers [] and not null.
    Json out = Json::array();
    for (auto& name : *names) out.push_back(Json{{"name", std::move(name)}});
    return out;
  }
  if (type == "file_remove") {
    // The slot comes first: while an installation is admitted even a
    // malformed request gets the gate's answer.
    auto slot = begin_update_guarded_operation();
    if (!slot.ok()) return err(slot.error());
    auto decoded = decode_file_remove_request(request);
    if (!decoded.ok()) return err(decoded.error());
    if (auto removed = remove_desktop_path(*decoded); !removed.ok()) return err(removed.error());
    return Json{{"ok", true}};
  }
  if (type == "file_read") {
    auto decoded = decode_file_read_request(request);
    if (!decoded.ok()) return err(decoded.error());
    // wanted reaches this operation alone; the others run without asking it.
    auto answer = read_desktop_file(*decoded, wanted);
    if (!answer.ok()) return err(answer.error());
    Json out = {{"path", answer->path}, {"sizeBytes", answer->size_bytes}, {"totalLines", answer->total_lines}};
    // A file that is too large still answers with success, its size and its line count; the page
    // tells it by tooLarge, as content, startLine and truncated are absent.
    if (answer->too_large) {
      out["tooLarge"] = true;
    } else {
      out["content"] = std::move(answer->content);
      out["startLine"] = answer->start_line;
      out["truncated"] = answer->truncated;
    }
    return out;
  }
  if (type == "file_write" || type == "file_append") {
    const bool append = type == "file_append";
    auto decoded = append ? decode_file_append_request(request) : decode_file_write_request(request);
    if (!decoded.ok()) return err(decoded.error());
    if (auto written = write_desktop_file_request(*decoded, append); !written.ok()) return err(written.error());
    return Json{{"ok", true}};
  }
  // Reached by requests that did not pass check_operation_type, such as ones handed straight to
  // this function.
  return err(file_texts::unsupported_request_type(type));
}

}  // namespace vaxo
