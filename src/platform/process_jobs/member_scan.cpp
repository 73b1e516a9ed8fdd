#include "platform/process_jobs/member_scan.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "platform/process_jobs/host_link.hpp"
#include "platform/process_jobs/job_host.hpp"
#include "platform/process_jobs/job_tree.hpp"
#include "platform/process_jobs/proc_table.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

TreeRound MemberScan::round(pid_t leader, const JobHostLink* link) {
  const bool leader_held = link == nullptr;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return TreeRound::Failed;
  auto entries = scan_processes(proc.get());
  if (!entries) return TreeRound::Failed;

  const pid_t self = ::getpid();
  // Orphans come to the job host (without one, to init).
  const pid_t adopter = link ? link->host_pid() : -1;
  std::set<pid_t> members;
  // Orphans of the host from elsewhere: placed below, or they keep the tree unconfirmed.
  std::vector<const ProcEntry*> strays;
  for (const ProcEntry& e : *entries) {
    if (e.pid == self || e.pid == 1 || e.pid == adopter) continue;
    // The leader leads a session of its own for its whole life (it stays
    // unreaped until the job ends), so it is always found by its pid here.
    const auto known = known_.find(e.pid);
    if (e.pgrp == leader || e.session == leader || (known != known_.end() && known->second == e.start_time)) {
      members.insert(e.pid);
      continue;
    }
    if (!e.alive()) continue;
    const EnvLookup env = read_process_env(proc.get(), e.pid, kJobTokenVariable);
    if (env.kind == EnvLookup::Kind::Found && env.value == token_) {
      members.insert(e.pid);
    } else if (e.ppid == adopter && env.kind != EnvLookup::Kind::Found && !link->is_leader(e.pid)) {
      strays.push_back(&e);
    }
  }
  // Descendants, and the groups and sessions members lead, until nothing new.
  for (bool grew = true; grew;) {
    grew = false;
    for (const ProcEntry& e : *entries) {
      if (e.pid == self || e.pid == 1 || e.pid == adopter || members.count(e.pid)) continue;
      if (members.count(e.ppid) || members.count(e.pgrp) || members.count(e.session)) {
        members.insert(e.pid);
        grew = true;
      }
    }
  }

  // Listed: now kill. The group first while the leader is held, then every
  // member by pidfd.
  if (leader_held) ::kill(-leader, SIGKILL);
  bool live = false;
  for (const ProcEntry& e : *entries) {
    if (!members.count(e.pid)) continue;
    known_.emplace(e.pid, e.start_time);
    if (!e.alive()) continue;
    live = true;
    if (e.pid != leader || !leader_held) kill_listed_process(proc.get(), e);
  }
  for (const ProcEntry* e : strays) {
    if (!members.count(e->pid)) live = true;  // cannot be placed: not provably outside the job
  }
  return live ? TreeRound::MembersLeft : TreeRound::Empty;
}

}  // namespace vaxo
