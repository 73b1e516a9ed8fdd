#pragma once
// The two kinds of real process job behind ProcessJob (process_job.hpp), as
// begin_process_job makes them.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/process_jobs/cgroup_jobs.hpp"
#include "platform/process_jobs/child_launch.hpp"
#include "platform/process_jobs/host_link.hpp"
#include "platform/process_jobs/job_control.hpp"

namespace vaxo {

// A leader that is the program's own child: in a cgroup leaf of its own
// (`group`), or, without one, found with its members by session, parentage
// and `token` (member_scan.hpp).
std::unique_ptr<ProcessJob> own_child_job(LaunchedChild child, std::optional<JobGroup> group, std::string token);

// A leader whose start was asked of the job host: it runs under a reaper of
// its own, and finish_start waits for the reaper's answer.
std::unique_ptr<ProcessJob> hosted_job(std::string token, std::shared_ptr<JobHostLink> link,
                                       JobHostLink::PendingStart pending);

}  // namespace vaxo
