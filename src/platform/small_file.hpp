#pragma once
// Reading a small state file whole (a preference, a receipt, an identity):
// opened without blocking (a FIFO in its place cannot hold the open), by
// default not through a link and only when it is a regular file within the
// size limit. Failures are structured; callers decide what they mean.

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace vaxo {

struct SmallFileLimits {
  std::size_t max_bytes = 0;
  bool follow_links = false;  // else a link at the path fails to open (ELOOP)
  bool regular_only = true;   // else anything that opens is read
  // Read at most `max_bytes` and keep them, instead of refusing a larger file.
  bool truncate = false;
};

struct SmallFileError {
  enum class Kind { System, NotRegular, TooLarge };
  Kind kind = Kind::System;
  const char* operation = "";  // System: "open", "fstat" or "read"
  int error = 0;               // System: errno
};

Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, const SmallFileLimits& limits);

}  // namespace vaxo
