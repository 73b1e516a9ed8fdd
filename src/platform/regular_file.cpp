/*
 * Resolves, opens and reads files by path, handing failures back as errno values. Both open
 * functions pair a descriptor with the status taken from it, and that status can supply the size
 * hint for read_to_end. Paths with an embedded NUL are refused before the direct system calls,
 * which would see only the part before it.
 */
#include "platform/regular_file.hpp"
#include "platform/beneath.hpp"
#include "support/posix_path.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace vaxo {

Result<std::string, int> canonical_path(const std::string& path) {
  using R = Result<std::string, int>;
  if (posix_path::has_nul(path)) return R::failure(EINVAL);
  // realpath allocates the result itself when given a null buffer, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return R::failure(errno);
  return std::string(resolved.get());
}

Result<struct stat, int> file_status(const std::string& path) {
  using R = Result<struct stat, int>;
  if (posix_path::has_nul(path)) return R::failure(EINVAL);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return R::failure(errno);
  return info;
}

Result<OpenedFile, int> open_for_reading(const std::string& path) {
  using R = Result<OpenedFile, int>;
  if (posix_path::has_nul(path)) return R::failure(EINVAL);
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.fd) return R::failure(errno);
  // errno is read before `file` goes out of scope and its descriptor is closed.
  if (::fstat(file.fd.get(), &file.info) != 0) return R::failure(errno);
  return file;
}

Result<OpenedFile, int> open_without_links(const std::string& path, int flags) {
  using R = Result<OpenedFile, int>;
  auto fd = beneath::open_file_without_links(path, flags);
  if (!fd.ok()) return R::failure(fd.error());
  OpenedFile file;
  file.fd = std::move(fd.value());
  if (::fstat(file.fd.get(), &file.info) != 0) return R::failure(errno);
  return file;
}

Result<void, int> read_to_end(int fd, std::string& out, std::uint64_t limit, std::uint64_t size_hint) {
  using R = Result<void, int>;
  const std::size_t start = out.size();
  // Room for the expected size plus one byte, so end of file is seen without growing.
  std::uint64_t want = std::min<std::uint64_t>(limit, size_hint) + 1;
  // With a hint of 100 and a limit of 1000 the buffer gets 101 bytes: the first read can fill 100,
  // and the next has one byte of room in which to return 0 for end of file.
  std::size_t filled = 0;
  out.resize(start + static_cast<std::size_t>(std::max<std::uint64_t>(want, 1)));
  for (;;) {
    if (filled == limit) break;
    if (start + filled == out.size()) {
      // The file grew past the hint: grow geometrically, within the limit.
      std::uint64_t grown = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(filled * 2, 64 * 1024));
      out.resize(start + static_cast<std::size_t>(grown));
    }
    // Never 0 here, as the checks above leave both terms positive; a zero-sized read would return
    // 0 and pass for end of file.
    std::size_t room = std::min<std::uint64_t>(out.size() - start - filled, limit - filled);
    ssize_t n = ::read(fd, out.data() + start + filled, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // On failure `out` gets back its former length, without the partial data.
      out.resize(start);
      return R::failure(e);
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  // Cuts off the unused room. Stopping at the limit is also a success, so the caller can't tell
  // from the result whether more was left.
  out.resize(start + filled);
  return {};
}

std::uint64_t unix_millis(const struct timespec& time) {
  // Otherwise 2 s and 1999999 ns give 2001.
  if (time.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(time.tv_sec) * 1000 + static_cast<std::uint64_t>(time.tv_nsec) / 1000000;
}

}  // namespace vaxo
