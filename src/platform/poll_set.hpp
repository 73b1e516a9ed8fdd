#pragma once
// Waiting on several descriptors at once: poll(2) over a caller's array of
// pollfd entries (an entry with a negative fd is skipped).

#include <poll.h>

#include <cstddef>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace vaxo {

// Waits until an entry is ready or `timeout_ms` passes (-1: without limit);
// the number of ready entries, 0 at the time-out or when a signal came first.
Result<int, OsError> poll_descriptors(pollfd* fds, std::size_t count, int timeout_ms);

}  // namespace vaxo
