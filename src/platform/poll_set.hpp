#pragma once
// Waiting on several descriptors at once: poll(2) over a caller's array of
// pollfd entries (an entry with a negative fd is skipped).

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <vector>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace vaxo {

// Waits until an entry is ready or `timeout_ms` passes (-1: without limit);
// the number of ready entries, 0 at the time-out or when a signal came first.
Result<int, OsError> poll_descriptors(pollfd* fds, std::size_t count, int timeout_ms);

// Which of `fds` can be read now (or have ended), found with one poll; -1
// never can.
std::vector<bool> readable_now(const std::vector<int>& fds);
bool readable_now(int fd);

// A poll timeout that ends at `due` (rounded up; 0 once it has passed).
int timeout_until(std::chrono::steady_clock::time_point due);

// The sooner of two poll timeouts, either of which may be -1 (no limit).
constexpr int sooner_timeout(int a, int b) { return a < 0 ? b : b < 0 ? a : (a < b ? a : b); }

}  // namespace vaxo
