#pragma once
// What the job tests share: a host in each mode, a launcher bound to a host,
// and a look over the whole process table for processes a test started.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/job_host.hpp"
#include "platform/process_job.hpp"
#include "platform/proc_table.hpp"

namespace vaxo::test {

struct JobModeCase {
  const char* name;
  bool fallback;
};
inline constexpr JobModeCase kJobModes[] = {{"cgroup", false}, {"fallback", true}};

// A host of each mode; the cgroup one must really be one on the test machines.
inline std::shared_ptr<JobHost> job_host_for(bool fallback) {
  JobHostOptions options;
  options.force_fallback = fallback;
  options.ask_systemd = false;
  return JobHost::open(options);
}

class HostLauncher final : public ProcessJobLauncher {
 public:
  explicit HostLauncher(std::shared_ptr<JobHost> host) : host_(std::move(host)) {}
  Result<SpawnedJob> spawn(const ProcessSpec& spec) override { return spawn_process_job(spec, *host_); }

 private:
  std::shared_ptr<JobHost> host_;
};

// Live processes (not zombies) whose environment holds NAME=VALUE.
inline std::vector<pid_t> live_processes_marked(const std::string& name, const std::string& value) {
  std::vector<pid_t> found;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto entries = scan_processes(proc.get());
  if (!entries) return found;
  for (const ProcEntry& e : *entries) {
    if (!e.alive() || e.pid == ::getpid()) continue;
    const EnvLookup env = read_process_env(proc.get(), e.pid, name);
    if (env.kind == EnvLookup::Kind::Found && env.value == value) found.push_back(e.pid);
  }
  return found;
}

// The pids a command wrote to `path`, one a line.
inline std::vector<pid_t> pids_in(const std::string& path) {
  std::vector<pid_t> pids;
  std::ifstream in(path);
  long long pid;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

}  // namespace vaxo::test
