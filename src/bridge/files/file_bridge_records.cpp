#include "bridge/files/file_bridge_records.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace vaxo {

namespace {

// Describes a value the way decode errors name it: its kind, and the value
// itself for scalars ("integer `-1`", "floating point `1.5`", "string \"x\"").
std::string describe(const Json& v) {
  if (v.is_number() || v.is_boolean()) return fmt::format("{} `{}`", json_kind(v), dump_json(v));
  if (v.is_string()) return fmt::format("string {}", dump_json(v));
  return std::string(json_kind(v));
}

std::string invalid_json(std::string_view detail) { return fmt::format("Invalid JSON: {}", detail); }

Error wrong_type(const Json& v, std::string_view expected, std::string_view field) {
  return err(invalid_json(fmt::format("invalid type: {}, expected {} for field `{}`", describe(v), expected, field)));
}

Error wrong_value(const Json& v, std::string_view expected, std::string_view field) {
  return err(invalid_json(fmt::format("invalid value: {}, expected {} for field `{}`", describe(v), expected, field)));
}

Result<Json> parse_record(std::string_view text, std::string_view record) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return err(invalid_json(parsed.error()));
  if (!parsed->is_object()) {
    return err(invalid_json(fmt::format("invalid type: {}, expected struct {}", describe(*parsed), record)));
  }
  return std::move(parsed.value());
}

Result<std::string> required_string(const Json& record, std::string_view field) {
  const Json* v = find_field(record, field);
  if (!v) return err(invalid_json(fmt::format("missing field `{}`", field)));
  if (!v->is_string()) return wrong_type(*v, "a string", field);
  return v->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const Json& record, std::string_view field) {
  const Json* v = find_field(record, field, /*null_is_absent=*/true);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return wrong_type(*v, "a string", field);
  return std::optional<std::string>(v->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_u64(const Json& record, std::string_view field) {
  const Json* v = find_field(record, field, /*null_is_absent=*/true);
  if (!v) return std::optional<std::uint64_t>();
  if (!v->is_number_integer()) return wrong_type(*v, "u64", field);
  auto n = json_as_u64(*v);
  if (!n) return wrong_value(*v, "u64", field);
  return std::optional<std::uint64_t>(*n);
}

Result<std::optional<std::int64_t>> optional_i64(const Json& record, std::string_view field) {
  const Json* v = find_field(record, field, /*null_is_absent=*/true);
  if (!v) return std::optional<std::int64_t>();
  if (!v->is_number_integer()) return wrong_type(*v, "i64", field);
  auto n = json_as_i64(*v);
  if (!n) return wrong_value(*v, "i64", field);
  return std::optional<std::int64_t>(*n);
}

Result<bool> bool_or_false(const Json& record, std::string_view field) {
  const Json* v = find_field(record, field);
  if (!v) return false;
  if (!v->is_boolean()) return wrong_type(*v, "a boolean", field);
  return v->get<bool>();
}

// The records holding only a path.
template <class Record>
Result<Record> decode_path_record(std::string_view text, std::string_view name) {
  auto record = parse_record(text, name);
  if (!record.ok()) return err(record.error());
  auto path = required_string(*record, "path");
  if (!path.ok()) return err(path.error());
  return Record{std::move(path.value())};
}

template <class Record>
Result<Record> decode_write_record(std::string_view text, std::string_view name) {
  auto record = parse_record(text, name);
  if (!record.ok()) return err(record.error());
  Record out;
  auto path = required_string(*record, "path");
  if (!path.ok()) return err(path.error());
  out.path = std::move(path.value());
  auto content = required_string(*record, "content");
  if (!content.ok()) return err(content.error());
  out.content = std::move(content.value());
  auto is_base64 = bool_or_false(*record, "is_base64");
  if (!is_base64.ok()) return err(is_base64.error());
  out.is_base64 = *is_base64;
  auto root = optional_string(*record, "allowed_root");
  if (!root.ok()) return err(root.error());
  out.allowed_root = std::move(root.value());
  return out;
}

}  // namespace

Result<FileStatRequest> decode_file_stat_request(std::string_view text) {
  return decode_path_record<FileStatRequest>(text, "FileStatRequest");
}

Result<FileRemoveRequest> decode_file_remove_request(std::string_view text) {
  return decode_path_record<FileRemoveRequest>(text, "FileRemoveRequest");
}

Result<FileListRequest> decode_file_list_request(std::string_view text) {
  return decode_path_record<FileListRequest>(text, "FileListRequest");
}

Result<FileWriteRequest> decode_file_write_request(std::string_view text) {
  return decode_write_record<FileWriteRequest>(text, "FileWriteRequest");
}

Result<FileAppendRequest> decode_file_append_request(std::string_view text) {
  return decode_write_record<FileAppendRequest>(text, "FileAppendRequest");
}

Result<FileReadRequest> decode_file_read_request(std::string_view text) {
  auto record = parse_record(text, "FileReadRequest");
  if (!record.ok()) return err(record.error());
  FileReadRequest out;
  auto path = required_string(*record, "path");
  if (!path.ok()) return err(path.error());
  out.path = std::move(path.value());
  auto start = optional_u64(*record, "range_start");
  if (!start.ok()) return err(start.error());
  out.range_start = *start;
  auto end = optional_i64(*record, "range_end");
  if (!end.ok()) return err(end.error());
  out.range_end = *end;
  auto max_full = optional_u64(*record, "max_full_bytes");
  if (!max_full.ok()) return err(max_full.error());
  out.max_full_bytes = *max_full;
  auto max_result = optional_u64(*record, "max_result_bytes");
  if (!max_result.ok()) return err(max_result.error());
  out.max_result_bytes = *max_result;
  return out;
}

}  // namespace vaxo
