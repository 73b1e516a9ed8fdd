#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

// "{prefix}{fresh hyphenated v4 UUID}{suffix}", e.g. ".keep-awake-…​.tmp".
std::string unique_temp_name(std::string_view prefix, std::string_view suffix);

// Replaces `destination` with `bytes` atomically: a temporary file named
// `temp_name` is created new (O_EXCL|O_NOFOLLOW) in the destination's folder,
// written, fsynced and renamed over the destination. On any failure the
// temporary file is removed and the destination is untouched. The error is the
// OS error text.
Status replace_file_atomically(const std::filesystem::path& destination, std::string_view bytes,
                               const std::string& temp_name);

// What write_all returns when a write made no progress (it never spins).
inline constexpr int kWriteStalled = -1;

// Writes all of `bytes` to a blocking `fd`, retrying short writes and EINTR.
// Returns 0, an errno, or kWriteStalled.
int write_all(int fd, std::string_view bytes);

}  // namespace vaxo
