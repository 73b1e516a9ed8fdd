#pragma once
// Starting a child the way every command and terminal is started: clone3 with
// a shared address space (the parent waits until the child has exec'd, as
// posix_spawn does, so a large program pays no page-table copy), optionally
// straight into a cgroup (CLONE_INTO_CGROUP: the child is a member from its
// first instruction, never outside the group even for an instant), with a
// pidfd taken atomically with the pid.
//
// In the child, before exec: a session of its own (setsid), every signal back
// at its default and none blocked, descriptors 0 to 2 set as asked, every other
// descriptor closed, the working folder changed. A failure of any of these
// steps, or of exec itself, is reported here as its errno value; it never shows
// up as an exit status.

#include <sys/types.h>

#include <array>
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

// Starts the child. Error: the errno value of the step that failed (in the
// parent or in the child before exec). The caller refuses NUL bytes first.
Result<LaunchedChild, int> launch_child(const ChildLaunch& launch);

}  // namespace vaxo
