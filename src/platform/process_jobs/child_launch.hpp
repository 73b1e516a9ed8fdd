#pragma once
// The one way the program starts a child: commands, terminals and the short
// helper runs all come through here.
//
// A child shares the parent's address space until it has exec'd (the parent
// waits, as posix_spawn does, so a large program pays no page-table copy), and
// its pidfd is taken with its pid. In cgroup mode the child is a member of its
// group before it runs any code of the command: pidfd_spawn with the cgroup
// attribute where glibc has it (the child starts inside the group), else the
// child writes itself into the group's cgroup.procs as its first act.
//
// In the child, before exec: a session of its own (setsid), every signal back
// at its default and none blocked, descriptors 0 to 2 set as asked, every other
// descriptor closed, the descriptor limit the program was started with given
// back (platform/descriptor_limit.hpp; only the vfork-style child can, so it
// starts every child while the program's own limit is raised), the working
// folder changed. A failure of any of these
// steps, or of exec itself, is reported here as its errno value; it never shows
// up as an exit status.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// Where one of the child's descriptors 0 to 2 comes from.
struct ChildStdio {
  enum class Kind { Dup, Open };
  Kind kind = Kind::Open;
  int fd = -1;       // Dup: a descriptor of ours, or one of the child's lower standard descriptors
  std::string path;  // Open: opened O_RDWR (after setsid, so a terminal becomes the controlling one)
  int flags = 0;     // Open: O_RDONLY, O_WRONLY or O_RDWR

  static ChildStdio dup(int source) { return {Kind::Dup, source, {}, 0}; }
  static ChildStdio open(std::string p, int open_flags) { return {Kind::Open, -1, std::move(p), open_flags}; }
};

struct ChildLaunch {
  std::string program;            // a path; no PATH search
  std::vector<std::string> argv;  // with argv[0]
  std::vector<std::string> env;   // the whole environment, "NAME=VALUE"
  std::optional<std::string> cwd;
  std::array<ChildStdio, 3> stdio;
  int cgroup_fd = -1;  // a cgroup v2 folder to start in; -1: the program's own group
};

struct LaunchedChild {
  pid_t pid = -1;
  UniqueFd pidfd;
};

// How the child is started. Default: pidfd_spawn when this build has it, else
// the vfork-style child; tests name the fallback to run it on every build.
enum class ChildStart { Default, VforkChild };

// Starts the child. Error: the errno value of the step that failed (in the
// parent or in the child before exec). The caller refuses NUL bytes first.
Result<LaunchedChild, int> launch_child(const ChildLaunch& launch, ChildStart how = ChildStart::Default);

// Whether ChildStart::Default is pidfd_spawn in this build.
bool launch_uses_pidfd_spawn();

// A pidfd for `pid` (close-on-exec); invalid with errno set when none can be had.
UniqueFd open_pidfd(pid_t pid);

// Sends SIGKILL to the process a pidfd names (never to a later process that
// reused its pid). False when it could not be sent.
bool kill_by_pidfd(int pidfd);

// Runs a short-lived helper program to completion: found on PATH (or run by
// its path when the name holds a "/"), started as above with the program's
// own environment, stdin and stdout on /dev/null, stderr shared with ours,
// waited for by its own pid within a time limit (past it, the helper is
// killed). Its exit status; errors: "<program> was not found", other start
// failures with the OS error, "<program> did not finish in time",
// "<program> was ended by signal N".
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// The same, with the helper's stdout collected: at most `max_output` bytes
// ("<program> printed too much" past it). The helper's descendants that keep
// stdout open are waited for up to the time limit too.
struct ProgramOutput {
  int status = 0;
  std::string stdout_text;
};
Result<ProgramOutput> run_program_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         std::size_t max_output);

}  // namespace vaxo
