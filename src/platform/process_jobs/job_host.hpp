#pragma once
// Where the program's process jobs live, decided once per process.
//
// Cgroup mode: a cgroup v2 group the program may write to holds `vaxo-jobs`
// with one leaf per job (cgroup_jobs.hpp). The group is the program's own when
// that is writable (containers, CI, a session already delegated to it);
// otherwise the user's systemd manager is asked for a delegated scope holding
// the program (systemd_scope.hpp).
//
// Fallback mode, where no such group can be had: the jobs are started by a job
// host process of the program's own (host_process.hpp), started with the
// first job, each under a reaper of its own (reaper.hpp) that is the
// child subreaper of all the job leaves, so orphans of commands stay in their
// job, in whatever session and with whatever environment, and the program
// itself never adopts an orphan (GLib's and WebKit's waits, and the launches
// of the opener, stay as they are). The host is the subreaper above the
// reapers. Each job's environment also carries a token (kJobTokenVariable)
// that its processes inherit, which is what a job can still be found by
// should its host and reaper both be lost. Without a host (it could not be
// started), jobs are the program's own children, tracked by session,
// parentage and token, and their orphans go to init.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process_jobs/cgroup_jobs.hpp"
#include "platform/process_jobs/host_link.hpp"

namespace vaxo {

enum class JobMode { Cgroup, Fallback };

inline constexpr std::string_view kJobTokenVariable = "VAXO_JOB";

struct JobHostOptions {
  // Test setting: take the fallback even where a cgroup could be had.
  bool force_fallback = false;
  // Ask the user's systemd manager when the program's own group is not writable.
  bool ask_systemd = true;
  std::optional<std::string> systemd_bus_address;  // none: the session bus
  std::chrono::milliseconds systemd_timeout{5000};
};

class JobHost {
 public:
  // Decides the mode and logs it (a warning for the fallback).
  static std::shared_ptr<JobHost> open(const JobHostOptions& options);
  ~JobHost();

  JobMode mode() const { return groups_ ? JobMode::Cgroup : JobMode::Fallback; }
  // Cgroup mode: the `vaxo-jobs` group.
  const std::shared_ptr<JobGroupRoot>& groups() const { return groups_; }

  // Cgroup mode: removes every empty leaf, and `vaxo-jobs` when it is empty.
  void remove_empty_groups();

  // Fallback mode only.
  std::string new_token();
  // Fallback mode: the job host process, started at the first call, or null
  // when none could be started (cgroup mode: null). A host that has ended is
  // replaced by a new one here (its jobs keep the old link; their reapers
  // stop them).
  std::shared_ptr<JobHostLink> link();

 private:
  JobHost() = default;
  std::shared_ptr<JobGroupRoot> groups_;
  std::mutex link_mutex_;
  bool host_tried_ = false;
  std::shared_ptr<JobHostLink> link_;
};

// The process-wide host: opened on first use with the options given to
// start_process_jobs (or the defaults).
JobHost& process_job_host();
std::shared_ptr<JobHost> process_job_host_ref();

// At start-up: decides the mode once (and logs it).
void start_process_jobs(const JobHostOptions& options);

// At exit: removes the empty job groups of the process-wide host.
void remove_empty_job_groups();

}  // namespace vaxo
