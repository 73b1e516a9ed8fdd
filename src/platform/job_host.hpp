#pragma once
// Where the program's process jobs live, decided once per process.
//
// Cgroup mode: a cgroup v2 group the program may write to holds `vaxo-jobs`
// with one leaf per job (cgroup_jobs.hpp). The group is the program's own when
// that is writable (containers, CI, a session already delegated to it);
// otherwise the user's systemd manager is asked for a delegated scope holding
// the program (systemd_scope.hpp).
//
// Fallback mode, where no such group can be had: the program becomes a child
// subreaper, so orphans of its commands come to it instead of to init; each
// job's environment carries a token (kJobTokenVariable) that its processes
// inherit, so a process that left the command's session and lost its parent is
// still known as a member. Orphans that carry a token are collected by pid
// (waitid on that pid alone) once they end; nothing waits for "any child", so
// GLib's and the jobs' own waits are never robbed. Job leaders are registered
// under the children lock before anyone can look at them, so they are never
// taken for orphans.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "platform/cgroup_jobs.hpp"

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

 private:
  JobHost() = default;
  std::shared_ptr<JobGroupRoot> groups_;
};

// The orphans and leaders of the fallback mode, process-wide: a process has
// one subreaper status and one set of children.
class FallbackChildren {
 public:
  static FallbackChildren& instance();

  // Makes this process a child subreaper and starts the collector. False when
  // the kernel refuses (then orphans still go to init).
  bool become_subreaper();

  // Held while a leader is started and registered.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  void add_leader(pid_t pid);     // with lock() held
  void remove_leader(pid_t pid);  // takes the lock itself
  bool is_leader(pid_t pid);      // takes the lock itself

  // A member that is this process's child but not a leader: collected once it
  // has ended. `start_time` tells it from a later process with the same pid.
  void adopt(pid_t pid, unsigned long long start_time);

  // One pass of the collector (tests call it to avoid waiting for the timer).
  void collect();

 private:
  FallbackChildren() = default;
  void collector_loop();
  std::mutex mutex_;
  std::set<pid_t> leaders_;
  std::map<pid_t, unsigned long long> adopted_;
  bool subreaper_ = false;
  bool collector_started_ = false;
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
