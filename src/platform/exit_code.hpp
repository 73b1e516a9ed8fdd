#pragma once
// The one rule for the exit code reported for a child that ended (a streamed
// command's leader, a terminal session's shell).

#include <csignal>

namespace vaxo {

// Its status when it exited; 1 when the program's own stop killed it (SIGKILL);
// 128 + the signal number when any other signal ended it.
inline int exit_code_of(bool signaled, int value, bool killed_by_own_stop) {
  if (!signaled) return value;
  if (killed_by_own_stop && value == SIGKILL) return 1;
  return 128 + value;
}

}  // namespace vaxo
