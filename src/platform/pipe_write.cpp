/*
 * Pushes bytes into a descriptor until all are taken or a write is refused.
 */
#include "platform/pipe_write.hpp"

#include <unistd.h>

#include <cerrno>

namespace vaxo {

PipeWrite write_nonblocking(int fd, std::string_view bytes) {
  PipeWrite result;
  while (result.written < bytes.size()) {
    // Resumes after the bytes already taken: if 4 of 10 went, the next write offers 6.
    const ssize_t n = ::write(fd, bytes.data() + result.written, bytes.size() - result.written);
    if (n > 0) {
      result.written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      result.kind = PipeWrite::Kind::Full;
    } else if (n < 0 && errno == EPIPE) {
      result.kind = PipeWrite::Kind::ReaderGone;
    } else {
      result.kind = PipeWrite::Kind::Failed;
      // A write that returns 0 sets no errno, so a stale value is not passed on.
      result.error = n < 0 ? errno : 0;
    }
    return result;
  }
  return result;
}

}  // namespace vaxo
