#pragma once
// The reaper of one job in the fallback mode: a fork of the job host
// (job_host_process.hpp) between the host and the job's leader.
//
// It is the child subreaper of its job, so whatever the job leaves behind, in
// whatever session or group and with whatever environment, is reparented to
// it: the job is exactly the reaper's descendants. It reaps the orphans as
// they end, but keeps the leader's zombie, and with it its pid and group id,
// until the program releases the job.
//
// Over a line of its own to the program it reports the leader's end (Exited)
// and, once asked to Stop, kills its descendants in rounds until the kernel
// finds it no live child (a wait for stopped or continued children says it
// has none): then nothing of the job is alive (TreeEmpty). A reaper whose host
// ends while the job is held reports HostLost and stops the job; one whose
// line closes without a Release (the program ended) stops the job. Released,
// it stays the subreaper of what the command left running until nothing is
// left. It ends with status 0 only once it has no child; any other end (it
// was killed) hands its job to the host, which was its parent.

#include <sys/types.h>

#include "platform/job_spawn.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

struct StartedReaper {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd line;  // the other end of the reaper's line; its first frame tells how the leader's start went
};

// In the job host only (a small single-threaded process): forks a reaper
// which starts `launch` as its job's leader. The reaper is a quiet child: its
// end sends no signal, and only waits that name clone children (__WCLONE,
// __WALL) see it. Error: the errno value of the failed step.
Result<StartedReaper, int> fork_job_reaper(const ChildLaunch& launch);

}  // namespace vaxo
