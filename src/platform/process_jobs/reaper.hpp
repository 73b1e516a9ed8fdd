#pragma once
// The reaper of a job in the fallback mode: a fork of the job host
// (host_process.hpp) between the host and the job's leader.
//
// It is the child subreaper of its job, so whatever the job leaves behind, in
// whatever session or group and with whatever environment, is reparented to
// it: the job is exactly the reaper's descendants. It reaps the orphans as
// they end, but keeps the leader's zombie, and with it its pid and group id,
// until the program releases the job. A stop kills the leader's group and
// then the reaper's descendants in rounds until the kernel finds it no live
// child: then nothing of the job is alive. Once nothing of the job is left
// and the program let it go, it is ready for the next job, so the fork is
// paid once per job running at the same time, not once per job. What it says
// to whom, and what a lost peer means, is described in wire.hpp.
//
// It ends with status 0 when the host lets it go while idle; any other end
// (it was killed, or could not watch its lines) hands its job to the host,
// which was its parent.

#include <sys/types.h>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

struct StartedReaper {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd control;  // the host's end of the reaper's control line
};

// In the job host only (a small single-threaded process): forks an idle
// reaper. It is a quiet child: its end sends no signal, and only waits that
// name clone children (__WCLONE, __WALL) see it. Error: the errno value of the
// failed step.
Result<StartedReaper, int> fork_job_reaper();

// A test seam: when set, each reaper calls it between its report of a start
// to the host and the same report to the program, a moment no real process
// can be made to hit. Only test programs set it, before run_job_host_if_asked.
using ReaperStepHook = void (*)();
void set_reaper_between_reports_hook(ReaperStepHook hook);

}  // namespace vaxo
