#pragma once
// Writing into a non-blocking pipe as far as it takes the bytes now. With
// SIGPIPE ignored (platform/signals.hpp), a reader that is gone shows as
// ReaderGone instead of a signal.

#include <cstddef>
#include <string_view>

namespace vaxo {

struct PipeWrite {
  enum class Kind {
    AllWritten,  // every byte taken
    Full,        // the pipe is full: wait until it is writable
    ReaderGone,  // EPIPE
    Failed,      // see error
  };
  Kind kind = Kind::AllWritten;
  std::size_t written = 0;  // bytes taken, whatever the kind
  int error = 0;            // Failed: errno, or 0 for a write that made no progress
};

PipeWrite write_nonblocking(int fd, std::string_view bytes);

}  // namespace vaxo
