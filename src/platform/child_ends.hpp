#pragma once
// Waiting for children in the job host and its reapers: both are small
// processes that poll their lines and learn of a child's end from SIGCHLD.
//
// SIGCHLD may be taken by any thread of the process (a library's static
// constructor may have started one), so it is not waited for with a blocked
// mask and a signalfd: a handler, which runs wherever it lands, writes a byte
// into a pipe the loop polls.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// Makes every SIGCHLD (not stops or continues) write a byte into a new
// non-blocking pipe, and returns its read end. The write end is kept for the
// life of the process; a forked child that calls this again takes a pipe of
// its own. Error: the errno value.
Result<UniqueFd, int> notify_child_ends();

// waitid, tried again when a signal interrupts it.
int wait_child(idtype_t type, pid_t pid, siginfo_t* info, int options);

}  // namespace vaxo
