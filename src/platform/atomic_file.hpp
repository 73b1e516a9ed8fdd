#pragma once
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

// "{prefix}{fresh hyphenated v4 UUID}{suffix}", e.g. ".keep-awake-…​.tmp".
std::string unique_temp_name(std::string_view prefix, std::string_view suffix);

struct AtomicWriteOptions {
  // The new file's exact permission bits (set with fchmod, so the umask does
  // not narrow them); none: 0666 less the umask.
  std::optional<mode_t> mode;
  // fsync the folder after the rename, so the new name itself is durable.
  bool sync_folder = false;
};

// Replaces `destination` with `bytes` atomically: a temporary file named
// `temp_name` is created new (O_EXCL|O_NOFOLLOW) in the destination's folder,
// written, fsynced and renamed over the destination, and the folder is synced
// so that the rename lasts too. On any failure the temporary file is removed
// and the destination is untouched. The error is the OS error text.
// A writer killed between creating and renaming its temporary leaves it
// behind; when `temp_name` has the form of unique_temp_name, such leftovers
// (same prefix and suffix around a UUID) are removed first, so they never pile
// up. Each writer holds a lock on its own temporary until the rename, so only
// abandoned ones are removed: writers into the same folder at once never
// remove each other's.
Status replace_file_atomically(const std::filesystem::path& destination, std::string_view bytes,
                               const std::string& temp_name, const AtomicWriteOptions& options = {});

// fsync of a folder, so that names created, renamed or removed in it are on
// the disk. Returns 0 or an errno.
int sync_folder(const std::filesystem::path& folder);

// What write_all returns when a write made no progress (it never spins).
inline constexpr int kWriteStalled = -1;

// Writes all of `bytes` to a blocking `fd`, retrying short writes and EINTR.
// Returns 0, an errno, or kWriteStalled.
int write_all(int fd, std::string_view bytes);

}  // namespace vaxo
