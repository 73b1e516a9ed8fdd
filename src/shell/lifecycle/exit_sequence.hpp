#pragma once
// The ordered exit: stop every streamed command, stop every terminal session,
// wait a bounded time for both, release keep-awake and record a clean exit in
// the launch receipt. Every wait has a deadline; nothing here can keep the
// process from ending.

#include <chrono>

#include "framework/managed_state.hpp"

namespace vaxo {

struct ExitTimings {
  std::chrono::milliseconds terminals{2000};
  std::chrono::milliseconds streams{3000};
  std::chrono::milliseconds keep_awake{1000};
};

// Runs the sequence over whatever states are managed; a missing state skips
// its step without a log.
void run_exit_sequence(const ManagedStates& states, const ExitTimings& timings = {});

}  // namespace vaxo
