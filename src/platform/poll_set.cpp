/*
 * Wraps poll to wait on a caller's array, to ask at once which descriptors are ready, and to turn
 * a deadline into a timeout.
 */
#include "platform/poll_set.hpp"

#include <algorithm>
#include <cerrno>

namespace vaxo {

Result<int, OsError> poll_descriptors(pollfd* fds, std::size_t count, int timeout_ms) {
  const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
  if (ready >= 0) return ready;
  if (errno == EINTR) return 0;
  return Result<int, OsError>::failure(last_os_error("poll"));
}

std::vector<bool> readable_now(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  p.reserve(fds.size());
  for (const int fd : fds) p.push_back({fd, POLLIN, 0});
  std::vector<bool> ready(fds.size(), false);
  int r;
  do {
    r = ::poll(p.data(), p.size(), 0);
  } while (r < 0 && errno == EINTR);
  // Any event counts, a hang-up or error too; if poll failed, every entry stays false.
  for (std::size_t i = 0; r > 0 && i < p.size(); ++i) ready[i] = p[i].revents != 0;
  return ready;
}

bool readable_now(int fd) { return readable_now(std::vector<int>{fd})[0]; }

int timeout_until(std::chrono::steady_clock::time_point due) {
  // Rounding up avoids a busy loop just before the deadline: 0.3 ms left gives 1, not 0. 90 s left
  // gives 60000, so a caller must look at the clock again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

}  // namespace vaxo
