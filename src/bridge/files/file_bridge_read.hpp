#pragma once
// The file bridge's ranged read: a text file, whole or as a range of lines
// (numbered from 1), kept small by two byte limits. Only regular files are
// read; a FIFO or a device is refused without being waited on. Memory is
// bounded by what the request asks for: of any line at most the bytes still
// wanted plus 3 are kept, whatever the line's or the file's length.
// Blocking: run off the UI thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/files/file_bridge_records.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr std::uint64_t kDefaultMaxFullBytes = 0x100000;
inline constexpr std::uint64_t kDefaultMaxResultBytes = 0x100000;

// Too large (path, size and lines only) for a whole-file request of a file
// above max_full; otherwise the content from its start line, and whether it
// was truncated. `wanted` (when given) is asked before each chunk read: a read
// no longer wanted stops there with an error.
Result<FileReadAnswer> read_desktop_file(const FileReadRequest& request, const std::function<bool()>& wanted = {});

// The number of lines of `path`, whose size the caller read as `size`: newline
// bytes, plus one when the last byte is not a newline. Reads 64 KiB chunks,
// asking `wanted` (when given) before each.
Result<std::uint64_t> count_file_lines(const std::string& path, std::uint64_t size,
                                       const std::function<bool()>& wanted = {});

}  // namespace vaxo
