#pragma once
// A wake event: an eventfd one thread signals and another waits on, beside
// other descriptors, in a poll loop (platform/descriptor.hpp wait_readable).
// Close-on-exec and non-blocking, so signalling and draining never wait.

#include "support/unique_fd.hpp"

namespace vaxo {

// A new wake event; an invalid descriptor when none can be made.
UniqueFd new_wake_event();

// Makes `fd` readable until it is drained.
void signal_wake_event(int fd);

// Makes `fd` unreadable again (resets the count).
void drain_wake_event(int fd);

}  // namespace vaxo
