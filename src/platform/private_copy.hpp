#pragma once
// A private copy of bytes the program carries (a module another process must
// load from a file): <base>/<prefix><hash>/<file_name>, where <hash> is the
// first 128 bits of the bytes' SHA-256 in hex. The folder is this user's alone
// (mode 0700, owned by us, not a link); the file is a regular file owned by
// us, written atomically (temporary file, fsync, rename) and read back and
// checked against the hash before it is trusted. A copy left by an earlier
// run is kept when it checks out and replaced when it does not. So two builds
// never share a folder, and a copy cut short or altered is never used.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

// SHA-256 of `bytes` as lowercase hex.
std::string sha256_hex(std::string_view bytes);

// The folder that holds the verified copy.
Result<std::filesystem::path> install_private_copy(const std::filesystem::path& base, std::string_view prefix,
                                                   std::string_view file_name, std::string_view bytes);

}  // namespace vaxo
