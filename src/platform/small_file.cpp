/*
 * Reads a file into a string through one descriptor: open, optional checks on type and size, then
 * a loop that reads until end of file or a full buffer. The limit is tested on the reported size
 * and again on the bytes read.
 */
#include "platform/small_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/unique_fd.hpp"

namespace vaxo {

Result<std::string, SmallFileError> read_small_file(const std::filesystem::path& path, const SmallFileLimits& limits) {
  using Failure = Result<std::string, SmallFileError>;
  // Reads errno when called, so it must directly follow the call that failed.
  auto system = [](const char* operation) {
    return Failure::failure(SmallFileError{SmallFileError::Kind::System, operation, errno});
  };
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (!limits.follow_links) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return system("open");
  if (limits.regular_only) {
    struct stat st {};
    // Examines the open descriptor, not the path, so the file checked is the file read even if the
    // path is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return system("fstat");
    if (!S_ISREG(st.st_mode)) return Failure::failure(SmallFileError{SmallFileError::Kind::NotRegular});
    if (!limits.truncate && st.st_size > static_cast<off_t>(limits.max_bytes)) {
      return Failure::failure(SmallFileError{SmallFileError::Kind::TooLarge});
    }
  }
  // One byte more than allowed, in case the file grew since it was examined.
  std::string bytes(limits.truncate ? limits.max_bytes : limits.max_bytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system("read");
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // With max_bytes 10, the buffer holds 11, and an 11th byte means too large; when truncating it
  // holds 10, so this cannot happen.
  if (filled > limits.max_bytes) return Failure::failure(SmallFileError{SmallFileError::Kind::TooLarge});
  bytes.resize(filled);
  return bytes;
}

}  // namespace vaxo
