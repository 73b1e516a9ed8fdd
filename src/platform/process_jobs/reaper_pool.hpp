#pragma once
// The job host's reapers (reaper.hpp): a launch goes to an idle one (a fresh
// fork when none is, and one is forked ahead for the next start), a reaper at
// work is looked at for staying stopped, and idle ones beyond two are let go
// once idle for a while. What the reapers say is heard by the host
// (host_process.cpp), which keeps the jobs.

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/process_jobs/wire.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

class ReaperPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Reaper {
    UniqueFd pidfd;
    UniqueFd control;  // closed once the reaper ended or was let go
    bool busy = false;
    std::uint64_t job = 0;  // the job at hand while busy
    std::optional<Clock::time_point> stopped_since;
    bool killed_stopped = false;  // killed here for staying stopped
    bool sweep = false;           // its job is being stopped: kill what lies below it
    Clock::time_point idle_since = Clock::now();

    bool ready() const { return !busy && control && !stopped_since; }
    // Ready for the next job: its last one is over (the leader reaped,
    // nothing of it left) or never started.
    void idle();
  };
  using Reapers = std::map<pid_t, Reaper>;

  // Hands a Spawn frame (with `fds`) to an idle reaper, or to a fresh one,
  // which is then busy with `job`. An idle reaper may have ended since it was
  // last heard: the launch goes to the next one. Error: the errno value of
  // why no reaper took it.
  Result<pid_t, int> hand(std::uint64_t job, const job_wire::Writer& spawn, const std::vector<int>& fds);

  // Forks a reaper when none is ready, so the next start does not wait for
  // the fork (a failed fork is left to that start).
  void keep_one_ready();

  // Kills each reaper at work that has stayed stopped past its limit: it does
  // not answer, and counts as lost (SIGKILL ends a stopped process too).
  void look_at_stopped();

  // Kills what lies below each reaper that asked (a Sweep), with one look
  // through /proc for all of them.
  void sweep();

  // Idle reapers beyond the two kept are let go once idle for a while, the
  // longest idle first.
  void let_idle_go();

  void kill(pid_t reaper);

  // How long the host may sleep before one of the steps above is due (-1:
  // none is).
  int wait_ms() const;

  // Appends each reaper's pidfd (readable once it ended), then each control
  // line; returns where the control lines begin.
  std::size_t watch(std::vector<pollfd>& fds) const;

  Reapers& reapers() { return reapers_; }
  bool is_reaper(pid_t pid) const { return reapers_.count(pid) != 0; }

 private:
  Result<Reapers::iterator, int> add();
  std::optional<Clock::time_point> idle_due() const;

  Reapers reapers_;
};

}  // namespace vaxo
