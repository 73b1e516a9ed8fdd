#pragma once
// The typed request records of the file bridge, each decoded from the
// internal request's JSON value (snake_case keys) before its operation runs. Decoding is strict: a missing
// required field, a value of the wrong JSON type, a negative or fractional
// number for an integer field, or a number out of range fails with
// "Invalid JSON: {}". Optional fields treat null as absent; unknown keys
// ("type" among them) are skipped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.hpp"
#include "support/posix_path.hpp"
#include "support/result.hpp"

namespace vaxo {

struct FileStatRequest {
  std::string path;
};

struct FileReadRequest {
  std::string path;
  std::optional<std::uint64_t> range_start;
  std::optional<std::int64_t> range_end;
  std::optional<std::uint64_t> max_full_bytes;
  std::optional<std::uint64_t> max_result_bytes;
};

struct FileWriteRequest {
  std::string path;
  std::string content;
  bool is_base64 = false;  // absent: false; null is a decoding error
  std::optional<std::string> allowed_root;
};

// The same four fields.
using FileAppendRequest = FileWriteRequest;

struct FileRemoveRequest {
  std::string path;
};

struct FileListRequest {
  std::string path;
};

// The answers, before the executor writes them for the page.
struct FileStatAnswer {
  std::string path;
  std::string_view kind;  // "file", "not_file" or "missing"
  std::optional<std::uint64_t> size_bytes;  // for a file
};

struct FileReadAnswer {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t total_lines = 0;
  bool too_large = false;  // then no content, start line or truncation
  std::string content;
  std::uint64_t start_line = 1;
  bool truncated = false;
};

Result<FileStatRequest> decode_file_stat_request(const Json& record);
Result<FileReadRequest> decode_file_read_request(const Json& record);
Result<FileWriteRequest> decode_file_write_request(const Json& record);
Result<FileAppendRequest> decode_file_append_request(const Json& record);
Result<FileRemoveRequest> decode_file_remove_request(const Json& record);
Result<FileListRequest> decode_file_list_request(const Json& record);

}  // namespace vaxo
