/*
 * Stores bytes in a folder named after their hash and returns that folder only once the file in it
 * has been read and found to match. The folder is checked first; a matching file ends the work
 * early, otherwise the file is replaced and checked again. Both file checks go through the same
 * function, which tests owner, permissions, size and hash on one open descriptor.
 */
#include "platform/private_copy.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/atomic_file.hpp"
#include "support/os_error.hpp"
#include "support/random.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

std::string sha256_hex(std::string_view bytes) {
  ensure_sodium_ready();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // Two digits for each of the 32 digest bytes, plus the terminator: 65 characters.
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

namespace {

// The folder, created private when missing; one of ours with no write bit
// for others is narrowed to 0700, anything else is refused.
Status private_folder(const std::filesystem::path& folder) {
  // Creates one level only, so the parent must exist. A folder already there goes on to the checks
  // below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(last_os_error_text());
  // The checks and the mode change use this descriptor, so they all concern the same folder even
  // if the path is renamed meanwhile.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return err(last_os_error_text());
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return err(last_os_error_text());
  // 022 covers the write bits of group and others: 0755 passes and is narrowed to 0700 below,
  // while 0775 is refused.
  if (info.st_uid != ::geteuid() || (info.st_mode & 022) != 0)
    return err(fmt::format("{} is not a private folder of this user", folder.string()));
  if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return err(last_os_error_text());
  return {};
}

// True when `path` is a regular file of ours, written by nobody else, with exactly `bytes`.
bool holds(const std::filesystem::path& path, std::string_view bytes) {
  // Without O_NONBLOCK, opening a FIFO at this path would wait for a writer before the file type
  // could be checked.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
      (info.st_mode & 022) != 0 || static_cast<std::size_t>(info.st_size) != bytes.size())
    return false;
  std::string content(bytes.size(), '\0');
  std::size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  // A further byte means the file grew after its size was taken, so it no longer matches.
  char extra;
  if (::read(fd.get(), &extra, 1) != 0) return false;
  return sha256_hex(content) == sha256_hex(bytes);
}

}  // namespace

Result<std::filesystem::path> install_private_copy(const std::filesystem::path& base, std::string_view prefix,
                                                   std::string_view file_name, std::string_view bytes) {
  if (!base.is_absolute()) return err(fmt::format("{} is not an absolute folder", base.string()));
  const std::filesystem::path folder = base / fmt::format("{}{}", prefix, sha256_hex(bytes).substr(0, 32));
  if (auto made = private_folder(folder); !made) return err(made.error());
  const std::filesystem::path file = folder / std::string(file_name);
  if (holds(file, bytes)) return folder;
  // Not a ".so" while it is written: a loader scanning the folder skips it.
  AtomicWriteOptions options;
  // Owner read and execute only, which also passes the write-bit test in the check that follows.
  options.mode = 0500;
  if (auto written = replace_file_atomically(file, bytes, unique_temp_name(".", ".part"), options); !written)
    return err(written.error());
  if (!holds(file, bytes)) return err(fmt::format("{} does not hold what was written", file.string()));
  return folder;
}

}  // namespace vaxo
