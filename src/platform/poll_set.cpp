#include "platform/poll_set.hpp"

#include <cerrno>

namespace vaxo {

Result<int, OsError> poll_descriptors(pollfd* fds, std::size_t count, int timeout_ms) {
  const int ready = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
  if (ready >= 0) return ready;
  if (errno == EINTR) return 0;
  return Result<int, OsError>::failure(last_os_error("poll"));
}

}  // namespace vaxo
