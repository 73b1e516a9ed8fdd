/*
 * Sorts the outcome of one read call into three kinds a caller can branch on.
 */
#include "platform/pipe_read.hpp"

#include <unistd.h>

#include <cerrno>

namespace vaxo {

PipeRead read_pipe(int fd, char* buffer, std::size_t capacity) {
  const ssize_t n = ::read(fd, buffer, capacity);
  if (n > 0) return {PipeRead::Kind::Data, static_cast<std::size_t>(n), 0};
  if (n == 0) return {PipeRead::Kind::End, 0, 0};
  // An interrupted read is not retried here, so a call never loops.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return {PipeRead::Kind::Empty, 0, 0};
  return {PipeRead::Kind::End, 0, errno};
}

}  // namespace vaxo
