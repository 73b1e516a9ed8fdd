/*
 * Wraps system calls on a borrowed descriptor, which is never closed or kept here, and turns a
 * failure into an error naming the call.
 */
#include "platform/descriptor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "platform/poll_set.hpp"

namespace vaxo {

Result<struct stat, OsError> descriptor_status(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Result<struct stat, OsError>::failure(last_os_error("fstat"));
  return info;
}

Result<void, OsError> make_blocking(int fd) {
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and only
  // O_NONBLOCK is dropped.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return Result<void, OsError>::failure(last_os_error("fcntl"));
  }
  return {};
}

Result<std::size_t, OsError> read_some(int fd, char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Result<std::size_t, OsError>::failure(last_os_error("read"));
  }
}

Result<void, OsError> sync_descriptor(int fd) {
  if (::fsync(fd) != 0) return Result<void, OsError>::failure(last_os_error("fsync"));
  return {};
}

void advise_sequential_reading(int fd) { (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }

Result<Readable, OsError> wait_readable(int first, int second, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{first, POLLIN, 0}, {second, POLLIN, 0}};
  // Poll takes an int: 3,000,000,000 ms is capped at 2,147,483,647, so a very long wait can end
  // early with neither descriptor ready.
  const int ms = timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  auto ready = poll_descriptors(fds, second >= 0 ? 2 : 1, ms);
  if (!ready) return Result<Readable, OsError>::failure(ready.error());
  // Testing for any event, not just POLLIN, lets an error condition wake the caller as well.
  return Readable{*ready > 0 && fds[0].revents != 0, *ready > 0 && second >= 0 && fds[1].revents != 0};
}

}  // namespace vaxo
