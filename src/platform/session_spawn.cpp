#include "platform/session_spawn.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vaxo {

namespace {
// sigfillset leaves out the real-time signals glibc keeps for itself (32 and
// 33); set their bits by hand. (Bit n-1 of the set stands for signal n.)
void add_reserved_signals(sigset_t& set) {
#ifdef __GLIBC__
  constexpr std::size_t kBits = 8 * sizeof set.__val[0];
  for (int sig = 32; sig < SIGRTMIN; ++sig) set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
#else
  (void)set;
#endif
}
}  // namespace

SessionSpawnAttributes::SessionSpawnAttributes() {
  error_ = ::posix_spawnattr_init(&attr_);
  if (error_ != 0) return;
  initialised_ = true;
  sigset_t all, none;
  sigfillset(&all);
  add_reserved_signals(all);
  sigemptyset(&none);
  error_ = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  if (error_ == 0) error_ = ::posix_spawnattr_setsigdefault(&attr_, &all);
  if (error_ == 0) error_ = ::posix_spawnattr_setsigmask(&attr_, &none);
}

SessionSpawnAttributes::~SessionSpawnAttributes() {
  if (initialised_) ::posix_spawnattr_destroy(&attr_);
}

UniqueFd open_pidfd(pid_t pid) {
  // pidfds are close-on-exec from creation.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
}

}  // namespace vaxo
