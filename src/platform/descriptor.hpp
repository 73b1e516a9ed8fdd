#pragma once
// Operations on a descriptor the caller already holds: its status, its
// blocking mode, reads, durability, and waiting until it is readable.
//
// Errors name the operation and carry errno (support/os_error.hpp).

#include <sys/stat.h>

#include <chrono>
#include <cstddef>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace vaxo {

// fstat(2) of `fd`.
Result<struct stat, OsError> descriptor_status(int fd);

// Clears O_NONBLOCK ("fcntl"), for a descriptor opened without blocking only
// so that the open itself could not wait.
Result<void, OsError> make_blocking(int fd);

// One read(2) of at most `size` bytes into `buffer`, retried on EINTR; 0 at
// the end of the file.
Result<std::size_t, OsError> read_some(int fd, char* buffer, std::size_t size);

// fsync(2) of `fd`.
Result<void, OsError> sync_descriptor(int fd);

// Tells the kernel the file will be read from start to end (a hint only).
void advise_sequential_reading(int fd);

// Which of the descriptors given to wait_readable became readable (or hung
// up). Neither, when the wait timed out or a signal interrupted it.
struct Readable {
  bool first = false;
  bool second = false;
};

// Waits until `first` or `second` (a negative `second` is not watched) is
// readable, at most `timeout` (negative: without limit).
Result<Readable, OsError> wait_readable(int first, int second, std::chrono::milliseconds timeout);

}  // namespace vaxo
