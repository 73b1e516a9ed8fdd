#pragma once
// A process's subtree as /proc shows it, and killing it without hitting a
// reused pid.
//
// The table is read one process at a time, so a look can miss a process that
// moved meanwhile (its parent ended and it was reparented): callers kill in
// rounds and learn that nothing is left from the kernel, not from a look.

#include <sys/types.h>

#include <optional>
#include <set>

#include "platform/process_jobs/proc_table.hpp"

namespace vaxo {

// Signals `e` with SIGKILL through a pidfd, after checking that the pid still
// names the process the look saw (same start time). False when it is gone.
bool kill_listed_process(int proc_dir, const ProcEntry& e);

// One round: every live process below `root` is sent SIGKILL, except the
// children of `root` named in `spared` and what lies below them. Returns how
// many were signalled; none when /proc cannot be read.
std::optional<std::size_t> kill_subtree_round(pid_t root, const std::set<pid_t>& spared);

// One round over several roots at once, with one look through /proc: every
// live process below any of `roots` (not the roots themselves) is sent SIGKILL.
std::optional<std::size_t> kill_subtrees_round(const std::set<pid_t>& roots);

}  // namespace vaxo
