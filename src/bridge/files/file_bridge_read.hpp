#pragma once
// The file bridge's ranged read: a text file, whole or as a range of lines
// (numbered from 1), kept small by two byte limits. Only regular files are
// read; a FIFO or a device is refused without being waited on. Memory is
// bounded by what the request asks for: of any line at most the bytes still
// wanted plus 3 are kept, whatever the line's or the file's length.
// Blocking: run off the UI thread.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

inline constexpr std::uint64_t kDefaultMaxFullBytes = 0x100000;
inline constexpr std::uint64_t kDefaultMaxResultBytes = 0x100000;

// {"path","sizeBytes","totalLines","tooLarge":true} for a whole-file request of
// a file above max_full; otherwise
// {"path","sizeBytes","totalLines","content","startLine","truncated"}.
Result<std::string> read_desktop_file(std::string_view request_text);

// The number of lines of `path`, whose size the caller read as `size`: newline
// bytes, plus one when the last byte is not a newline. Reads 64 KiB chunks.
Result<std::uint64_t> count_file_lines(const std::string& path, std::uint64_t size);

}  // namespace vaxo
