/*
 * Turns the internal request's JSON into typed records, one decoder per operation, stopping at the
 * first field that fails. Each decoder first makes sure the value is an object, then pulls its
 * fields through a FieldReader that words its failures with one shared table of texts. Only the
 * shape of the request is judged here; whether a path, a line range or a root makes sense is left
 * to the operation that receives the record.
 */
#include "bridge/files/file_bridge_records.hpp"

#include <fmt/format.h>

#include "framework/field_reader.hpp"
#include "support/json.hpp"

namespace vaxo {

namespace {

// Describes a value the way decode errors name it: its kind, and the value
// itself for scalars ("integer `-1`", "floating point `1.5`", "string \"x\"").
std::string describe(const Json& v) {
  if (v.is_number() || v.is_boolean()) return fmt::format("{} `{}`", json_kind(v), dump_json(v));
  // The JSON dump supplies the quotes and escapes, so a quote or newline inside the string cannot
  // break up the message.
  if (v.is_string()) return fmt::format("string {}", dump_json(v));
  // Null, arrays and objects are named by kind alone, which keeps their contents out of the
  // message.
  return std::string(json_kind(v));
}

std::string invalid_json(std::string_view detail) { return fmt::format("Invalid JSON: {}", detail); }

std::string_view expected_text(FieldKind kind) {
  switch (kind) {
    case FieldKind::String: return "a string";
    case FieldKind::Boolean: return "a boolean";
    case FieldKind::U64: return "u64";
    case FieldKind::I64: return "i64";
    default: return "a value";
  }
}

// The record texts: "Invalid JSON: missing field `path`", "Invalid JSON:
// invalid type: integer `1`, expected a string for field `path`", and
// "invalid value" for an integer out of range.
const FieldTexts& record_texts() {
  // Built once and kept for the life of the process, so the returned reference stays valid for
  // every FieldReader made from it. The lambdas capture nothing and hold no request data.
  static const FieldTexts texts{
      [](std::string_view key) { return invalid_json(fmt::format("missing field `{}`", key)); },
      [](std::string_view key, FieldKind expected, const Json& found) {
        return invalid_json(
            fmt::format("invalid type: {}, expected {} for field `{}`", describe(found), expected_text(expected), key));
      },
      [](std::string_view key, FieldKind expected, const Json& found) {
        return invalid_json(
            fmt::format("invalid value: {}, expected {} for field `{}`", describe(found), expected_text(expected), key));
      },
      [](std::string_view) { return invalid_json("not an object"); },
  };
  return texts;
}

// Runs before any FieldReader is made, so a request that is not an object names the expected
// record: the number 1 gives "Invalid JSON: invalid type: integer `1`, expected struct
// FileStatRequest".
Status check_record(const Json& record, std::string_view name) {
  if (!record.is_object()) {
    return err(invalid_json(fmt::format("invalid type: {}, expected struct {}", describe(record), name)));
  }
  return {};
}

// The records holding only a path.
template <class Record>
Result<Record> decode_path_record(const Json& record, std::string_view name) {
  if (auto checked = check_record(record, name); !checked) return err(checked.error());
  auto path = FieldReader(record, record_texts()).string("path");
  if (!path.ok()) return err(path.error());
  return Record{std::move(path.value())};
}

// Fields are decoded in a fixed order and the first failure is returned: with "path" missing and
// "content" a number, only the missing path is reported. `content` is stored as sent; base64 is
// decoded later, by write_desktop_file_request.
template <class Record>
Result<Record> decode_write_record(const Json& record, std::string_view name) {
  if (auto checked = check_record(record, name); !checked) return err(checked.error());
  const FieldReader fields(record, record_texts());
  Record out;
  auto path = fields.string("path");
  if (!path.ok()) return err(path.error());
  out.path = std::move(path.value());
  auto content = fields.string("content");
  if (!content.ok()) return err(content.error());
  out.content = std::move(content.value());
  auto is_base64 = fields.boolean_or("is_base64", false);
  if (!is_base64.ok()) return err(is_base64.error());
  out.is_base64 = *is_base64;
  // A root of only white space is kept as it came; write_desktop_file decides that it counts as no
  // root.
  auto root = fields.optional_string("allowed_root");
  if (!root.ok()) return err(root.error());
  out.allowed_root = std::move(root.value());
  return out;
}

}  // namespace

Result<FileStatRequest> decode_file_stat_request(const Json& record) {
  return decode_path_record<FileStatRequest>(record, "FileStatRequest");
}

Result<FileRemoveRequest> decode_file_remove_request(const Json& record) {
  return decode_path_record<FileRemoveRequest>(record, "FileRemoveRequest");
}

Result<FileListRequest> decode_file_list_request(const Json& record) {
  return decode_path_record<FileListRequest>(record, "FileListRequest");
}

Result<FileWriteRequest> decode_file_write_request(const Json& record) {
  return decode_write_record<FileWriteRequest>(record, "FileWriteRequest");
}

// FileAppendRequest is the same type as FileWriteRequest, so only the name passed here, used in
// the error for a request that is not an object, tells the two apart.
Result<FileAppendRequest> decode_file_append_request(const Json& record) {
  return decode_write_record<FileAppendRequest>(record, "FileAppendRequest");
}

// The fields are not compared with each other: a start of 5 with an end of 2 decodes fine, and
// read_desktop_file decides what to do with it.
Result<FileReadRequest> decode_file_read_request(const Json& record) {
  if (auto checked = check_record(record, "FileReadRequest"); !checked) return err(checked.error());
  const FieldReader fields(record, record_texts());
  FileReadRequest out;
  auto path = fields.string("path");
  if (!path.ok()) return err(path.error());
  out.path = std::move(path.value());
  auto start = fields.optional_u64("range_start");
  if (!start.ok()) return err(start.error());
  out.range_start = *start;
  // Signed, unlike the start, because -1 is a legal end and stands for the last line.
  auto end = fields.optional_i64("range_end");
  if (!end.ok()) return err(end.error());
  out.range_end = *end;
  // An absent limit stays empty and read_desktop_file fills in its default, but an explicit 0 is
  // kept: a whole-file read of a 1-byte file is then answered as too large.
  auto max_full = fields.optional_u64("max_full_bytes");
  if (!max_full.ok()) return err(max_full.error());
  out.max_full_bytes = *max_full;
  auto max_result = fields.optional_u64("max_result_bytes");
  if (!max_result.ok()) return err(max_result.error());
  out.max_result_bytes = *max_result;
  return out;
}

}  // namespace vaxo
