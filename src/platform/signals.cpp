/*
 * Sets SIGPIPE to ignored with a single sigaction call, without flags.
 */
#include "platform/signals.hpp"

#include <signal.h>

namespace vaxo {

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace vaxo
