/*
 * Wraps a non-blocking eventfd: signals add to its counter, and one drain clears however many have
 * gathered.
 */
#include "platform/wake_event.hpp"

#include <sys/eventfd.h>

namespace vaxo {

UniqueFd new_wake_event() { return UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

void signal_wake_event(int fd) { (void)::eventfd_write(fd, 1); }

void drain_wake_event(int fd) {
  eventfd_t value;
  (void)::eventfd_read(fd, &value);
}

}  // namespace vaxo
