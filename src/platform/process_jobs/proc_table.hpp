#pragma once
// The process table as /proc shows it: one entry per process, with the links
// a job follows (parent, process group, session) and the start time that
// tells a process from a later one with the same pid.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vaxo {

struct ProcEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  char state = '?';
  unsigned long long start_time = 0;  // clock ticks since boot
  bool alive() const { return state != 'Z' && state != 'X' && state != 'x'; }
};

// /proc/<pid>/stat through an open /proc folder; none when the process is gone.
std::optional<ProcEntry> read_proc_entry(int proc_dir, pid_t pid);

// Every process; none when /proc cannot be read.
std::optional<std::vector<ProcEntry>> scan_processes(int proc_dir);

// The children of `parent` (none when /proc cannot be read): the slow look,
// which reads every process on the machine, for what the kernel's waits
// cannot tell.
std::vector<ProcEntry> children_of(pid_t parent);

// The value of `name` in the environment the process was started with.
struct EnvLookup {
  enum class Kind { Found, Absent, Unreadable };
  Kind kind = Kind::Unreadable;
  std::string value;
};
EnvLookup read_process_env(int proc_dir, pid_t pid, std::string_view name);

}  // namespace vaxo
