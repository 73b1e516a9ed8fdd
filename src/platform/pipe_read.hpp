#pragma once
// Reading a non-blocking pipe as far as it has bytes now.

#include <cstddef>

namespace vaxo {

struct PipeRead {
  enum class Kind {
    Data,   // `size` bytes were read
    Empty,  // nothing there yet (EAGAIN, or a signal came first): wait until readable
    End,    // end of file, or a read error (`error` holds its errno)
  };
  Kind kind = Kind::End;
  std::size_t size = 0;
  int error = 0;
};

// One read(2) of at most `capacity` bytes.
PipeRead read_pipe(int fd, char* buffer, std::size_t capacity);

}  // namespace vaxo
