#pragma once
// Finding a job's members where neither a cgroup nor a reaper can say which
// they are (no job host, or its host and reaper both lost): the leader's
// session and group, every descendant of a member, and every process that
// carries the job's token in its environment, listed from /proc before
// anything is killed. No process outside the job is ever signalled.

#include <sys/types.h>

#include <map>
#include <string>

#include "platform/process_jobs/job_control.hpp"

namespace vaxo {

class JobHostLink;

class MemberScan {
 public:
  explicit MemberScan(std::string token) : token_(std::move(token)) {}

  // One round: lists the members of the job led by `leader`, then kills
  // them. Without a job host the leader is the program's own child, held
  // unreaped, so its pid still names its group, which is killed first. With
  // one (`link`; asked only once the host and the job's reaper are both
  // lost) the leader may have been reaped elsewhere, so each member goes by
  // pidfd only; orphans went to the host, and a child of the host without
  // the token that is no leader of the host's may be the job's and cannot be
  // placed, so the tree stays unconfirmed.
  TreeRound round(pid_t leader, const JobHostLink* link);

 private:
  std::string token_;
  std::map<pid_t, unsigned long long> known_;  // members seen so far, by pid and start time
};

}  // namespace vaxo
