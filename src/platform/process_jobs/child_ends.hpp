#pragma once
// Children in the job host and its reapers: both are small processes that
// poll their lines, learn of a child's end from SIGCHLD, reap the orphans
// that come to them and keep a job leader's zombie.
//
// SIGCHLD may be taken by any thread of the process (a library's static
// constructor may have started one), so it is not waited for with a blocked
// mask and a signalfd: a handler, which runs wherever it lands, writes a byte
// into a pipe the loop polls.

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "platform/process_jobs/proc_table.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// Makes every SIGCHLD (not stops or continues) write a byte into a new
// non-blocking pipe, and returns its read end. The write end is kept for the
// life of the process; a forked child that calls this again takes a pipe of
// its own. Error: the errno value.
Result<UniqueFd, int> notify_child_ends();

// Reads what notify_child_ends' pipe holds.
void drain_child_ends(int pipe);

// waitid, tried again when a signal interrupts it.
int wait_child(idtype_t type, pid_t pid, siginfo_t* info, int options);

// Reaps child `pid` if it has ended. True when it was reaped now.
bool reap_child(pid_t pid);

// The kernel finds no live child of this process, quiet children (clones
// without an exit signal) aside. Then nothing is alive anywhere below those
// children either: a process hands its children on before it turns into a
// zombie, so a live descendant has a live ancestor among the children.
bool no_live_child();

// Reaping the orphans that end, for a subreaper that keeps some zombies (a
// job's leader, whose pid names it until the program lets it go). Ended
// children are found by peeking at the first one, which costs nothing when
// none ended; a kept zombie, once first, hides those that end after it: they
// are found by the slow look (children_of), at most once a second while one
// stands first.
class OrphanReaping {
 public:
  static constexpr std::chrono::seconds kLookInterval{1};

  // Reaps every ended child but those `kept(pid)` names, and tells
  // `reaped(pid)` of each.
  template <typename Kept, typename Reaped>
  void reap(const Kept& kept, const Reaped& reaped) {
    for (;;) {
      siginfo_t info{};
      if (wait_child(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
        hidden_since_.reset();
        return;
      }
      if (kept(info.si_pid)) break;
      if (reap_child(info.si_pid)) reaped(info.si_pid);
    }
    const auto now = std::chrono::steady_clock::now();
    if (!hidden_since_) {
      hidden_since_ = now;
      return;
    }
    if (now - *hidden_since_ < kLookInterval) return;
    hidden_since_ = now;
    for (const ProcEntry& e : children_of(::getpid())) {
      if (!kept(e.pid) && reap_child(e.pid)) reaped(e.pid);
    }
  }

  template <typename Kept>
  void reap(const Kept& kept) {
    reap(kept, [](pid_t) {});
  }

  // When reap() next looks through /proc; none while no kept zombie hides
  // the others.
  std::optional<std::chrono::steady_clock::time_point> look_due() const {
    if (!hidden_since_) return std::nullopt;
    return *hidden_since_ + kLookInterval;
  }

 private:
  std::optional<std::chrono::steady_clock::time_point> hidden_since_;
};

}  // namespace vaxo
