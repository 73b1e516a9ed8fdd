#pragma once
// The program's signal dispositions, set once at start-up.

namespace vaxo {

// A write to a pipe or socket whose reader is gone fails with EPIPE instead of
// ending the process. Process-wide; children get every signal back at its
// default when they are spawned (platform/process_jobs/child_launch.hpp).
void ignore_sigpipe();

}  // namespace vaxo
