#pragma once
// What every child the desktop starts has in common: a session (and process
// group) of its own, every signal at its default, nothing blocked; and a pidfd
// to watch it by, so its pid is never signalled after it was reaped.

#include <spawn.h>
#include <sys/types.h>

#include "support/unique_fd.hpp"

namespace vaxo {

// posix_spawn attributes with POSIX_SPAWN_SETSID, SETSIGDEF (all signals,
// also the two real-time signals glibc reserves, which posix_spawn would
// otherwise leave ignored past exec) and SETSIGMASK (empty).
class SessionSpawnAttributes {
 public:
  SessionSpawnAttributes();
  ~SessionSpawnAttributes();
  SessionSpawnAttributes(const SessionSpawnAttributes&) = delete;
  SessionSpawnAttributes& operator=(const SessionSpawnAttributes&) = delete;

  // 0, or the errno value of the step that failed.
  int error() const { return error_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool initialised_ = false;
  int error_ = 0;
};

// posix_spawn's file-action list, destroyed on every path.
class SpawnFileActions {
 public:
  SpawnFileActions() : error_(::posix_spawn_file_actions_init(&actions_)) {}
  ~SpawnFileActions() {
    if (error_ == 0) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // 0, or the errno value of the initialisation.
  int error() const { return error_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  int error_;
};

// A pidfd for `pid` (close-on-exec); invalid with errno set when none can be had.
UniqueFd open_pidfd(pid_t pid);

}  // namespace vaxo
