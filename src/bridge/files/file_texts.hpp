#pragma once
// Every text the page sees from the files wing: the file bridge's requests,
// picked local files, generated attachments and saved reports. The platform
// layer reports which operation failed and its errno; the words are chosen
// here. A failure reads "<what failed>: <detail>", the detail usually being
// the system's message (support/os_error.hpp).

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/failure_text.hpp"
#include "support/os_error.hpp"

namespace vaxo::file_texts {

// What failed, the head of "<what failed>: <detail>".
inline constexpr char kMetadataError[] = "Metadata error";
inline constexpr char kOpenError[] = "Open error";
inline constexpr char kReadError[] = "Read error";
inline constexpr char kWriteError[] = "Write error";
inline constexpr char kRemoveError[] = "Remove error";
inline constexpr char kReadDirError[] = "ReadDir error";
inline constexpr char kEntryError[] = "Entry error";
inline constexpr char kMkdirError[] = "Mkdir error";
inline constexpr char kDirectoryError[] = "Directory error";
inline constexpr char kAppDataError[] = "App data dir error";
inline constexpr char kBase64DecodeError[] = "Base64 decode error";

using bridge_texts::failed;

// Details. Paths from the page reach system calls only without NUL bytes (the
// C interfaces would silently cut the path there): kNulInPath follows the
// operation's own head when one is found.
inline constexpr char kNulInPath[] = "path contains a NUL byte";
inline constexpr char kWholeBufferNotWritten[] = "failed to write whole buffer";
inline constexpr char kNotRegularFile[] = "not a regular file";
inline constexpr char kUnknownAppData[] = "unknown application data folder";

// Whole texts.
inline constexpr char kNotAFile[] = "Selected path is not a file";
inline constexpr char kNeedAbsolute[] = "Desktop project file mutations require absolute paths";
inline constexpr char kFilePathMissing[] = "File path is missing";
inline constexpr char kRequestTypeMissing[] = "Desktop file request is missing a type";
inline constexpr char kRequestNotUtf8[] =
    "Failed to serialize desktop file request: a string is not valid UTF-8";
inline constexpr char kNoLongerAvailable[] = "File is no longer available";
inline constexpr char kNotPicked[] = "Select this file in the Desktop picker first";
inline constexpr char kLockPoisoned[] = "Selected file lock poisoned";
inline constexpr char kPreviewTooLarge[] = "File exceeds preview limit";
inline constexpr char kCouldNotRead[] = "Could not read file";
inline constexpr char kReportTooLarge[] = "Report is too large";
inline constexpr char kInvalidReportEncoding[] = "Invalid report encoding";
inline constexpr char kInvalidFilename[] = "Invalid filename";
inline constexpr char kNoDestinationFolder[] = "Destination has no directory";
inline constexpr char kDownloadsUnknown[] = "unknown path: the Downloads folder could not be resolved";

inline std::string unsupported_request_type(std::string_view type) {
  return fmt::format("Unsupported desktop file request type: {}", type);
}
inline std::string outside_project(std::string_view path) {
  return fmt::format("Path is outside the allowed project folder: {}", path);
}
inline std::string allowed_root_error(std::string_view root, std::string_view detail) {
  return fmt::format("Allowed root error: could not open project folder '{}': {}", root, detail);
}
inline std::string invalid_range(std::uint64_t start, std::int64_t end) {
  return fmt::format("Invalid range: start_line ({}) cannot be greater than end_line ({}).", start, end);
}
inline std::string invalid_start_line(std::uint64_t start, std::uint64_t total) {
  return fmt::format("Invalid start_line: {}. File has {} lines (1-indexed).", start, total);
}
inline std::string invalid_end_line(std::int64_t end, std::uint64_t total) {
  return fmt::format("Invalid end_line: {}. File has {} lines (1-indexed).", end, total);
}
inline std::string not_utf8(std::size_t offset) {
  return fmt::format("stream did not contain valid UTF-8 (invalid byte at offset {})", offset);
}
inline std::string downloads_missing(std::string_view folder) {
  return fmt::format("the Downloads folder does not exist: {}", folder);
}

}  // namespace vaxo::file_texts
