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

int timeout_until(std::chrono::steady_clock::time_point due) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60000));
}

}  // namespace vaxo
