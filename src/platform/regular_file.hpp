#pragma once
// Regular files read without surprises. A file is opened with O_NOFOLLOW (a
// link in the last component is refused, never followed) and O_NONBLOCK (a
// FIFO or a device answers at once instead of waiting for a writer); what it
// is, and which file it is, are then read from the open descriptor, so the
// checks and the read concern the same file however the path changes.
//
// Errors are errno values.

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// Which file a path named: its device and inode.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

inline FileIdentity identity_of(const struct stat& info) { return {info.st_dev, info.st_ino}; }

// The absolute form of `path` with every link, "." and ".." resolved (realpath).
// A path holding NUL fails with EINVAL.
Result<std::string, int> canonical_path(const std::string& path);

// stat(2) of `path`, links followed.
Result<struct stat, int> file_status(const std::string& path);

struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens `path` for reading (O_NOFOLLOW, O_NONBLOCK, O_CLOEXEC) and reads its
// status through the descriptor. Whether it is a regular file is for the
// caller to check on `info`.
Result<OpenedFile, int> open_for_reading(const std::string& path);

// Opens the absolute `path` with `flags` (O_NOFOLLOW, O_CLOEXEC added) when
// no component of it is a symbolic link, and reads its status through the
// descriptor: a path that resolves through a link fails with ELOOP, one that
// is not absolute with EINVAL. For a path that was canonical a moment ago,
// this opens exactly the file that path names now, never one a link swapped
// in leads to.
Result<OpenedFile, int> open_without_links(const std::string& path, int flags);

// Appends what `fd` holds from its current offset to `out`, stopping at end of
// file or once `limit` bytes were appended. `size_hint` (the size the caller
// read from fstat) sizes the buffer once, so a file that keeps its size is
// read without reallocation.
Result<void, int> read_to_end(int fd, std::string& out, std::uint64_t limit, std::uint64_t size_hint);

// Milliseconds since 1970-01-01 UTC of a file time, truncated; 0 for any
// time before 1970.
std::uint64_t unix_millis(const struct timespec& time);

}  // namespace vaxo
