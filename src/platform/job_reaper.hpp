#pragma once
// The reaper of a job in the fallback mode: a fork of the job host
// (job_host_process.hpp) between the host and the job's leader.
//
// It is the child subreaper of its job, so whatever the job leaves behind, in
// whatever session or group and with whatever environment, is reparented to
// it: the job is exactly the reaper's descendants. It reaps the orphans as
// they end, but keeps the leader's zombie, and with it its pid and group id,
// until the program releases the job.
//
// The host hands it a job over its control line: a Spawn frame with the
// job's own line to the program as its last descriptor. It answers Started
// on both lines, the host's first (so a reaper lost at any moment leaves a
// job the host knows), then the program's with the leader's pidfd, and then
// talks to the program over the job's line: it reports the leader's end (Exited) and,
// once asked to Stop,
// kills its descendants in rounds until the kernel finds it no live child (a
// wait for stopped or continued children says it has none): then nothing of
// the job is alive (TreeEmpty). Each round kills the leader and its group;
// what left the group is found by a look through /proc, which the host makes
// once for all the reapers that ask (Sweep), so many jobs stopping at once
// cost one look, not one each. Should the job's line close without a
// Release (the program ended), it stops the job; should its control line
// close during a job (the host ended, or could not be told of the start), it
// reports HostLost and stops a job still held; should its lines fail to be
// watched (a poll error), it stops the job and ends. Once nothing of the job is left and the program let it go
// (what a released command left running may take a while), it tells the host
// it is Idle, ready for the next job: the fork is paid once per job running
// at the same time, not once per job. It ends with status 0 when the host
// lets it go while idle; any other end (it was killed) hands its job to the
// host, which was its parent.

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
