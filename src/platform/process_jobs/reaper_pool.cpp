#include "platform/process_jobs/reaper_pool.hpp"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "platform/poll_set.hpp"
#include "platform/process_jobs/child_ends.hpp"
#include "platform/process_jobs/child_launch.hpp"
#include "platform/process_jobs/job_tree.hpp"
#include "platform/process_jobs/reaper.hpp"

namespace vaxo {

namespace {

// Idle reapers kept for the next jobs.
constexpr std::size_t kIdleReapers = 2;
// How long a reaper beyond those stays idle before it is let go: a reaper
// that ends tears down a copy of the host's memory, which many at once (a
// burst of commands that all ended) would do while other jobs still stop,
// and the next burst takes them up again.
constexpr auto kIdleGrace = std::chrono::seconds(2);
// How often a reaper at work is looked at, and how long it may stay stopped
// (SIGSTOP) before it counts as lost.
constexpr int kReaperLookMs = 250;
constexpr auto kReaperStoppedLimit = std::chrono::seconds(1);

}  // namespace

void ReaperPool::Reaper::idle() {
  busy = false;
  job = 0;
  sweep = false;  // what it asked for was its last job's
  idle_since = Clock::now();
}

Result<pid_t, int> ReaperPool::hand(std::uint64_t job, const job_wire::Writer& spawn, const std::vector<int>& fds) {
  Reapers::iterator reaper;
  for (;;) {
    reaper = std::find_if(reapers_.begin(), reapers_.end(), [](const auto& r) { return r.second.ready(); });
    const bool fresh_one = reaper == reapers_.end();
    if (fresh_one) {
      Result<Reapers::iterator, int> made = add();
      if (!made) return Result<pid_t, int>::failure(made.error());
      reaper = *made;
    }
    if (job_wire::send_frame(reaper->second.control.get(), spawn, fds)) break;
    reaper->second.control.reset();  // it has ended, or ends now
    if (fresh_one) return Result<pid_t, int>::failure(EPIPE);
  }
  reaper->second.busy = true;
  reaper->second.job = job;
  return reaper->first;
}

void ReaperPool::keep_one_ready() {
  if (std::none_of(reapers_.begin(), reapers_.end(), [](const auto& r) { return r.second.ready(); })) (void)add();
}

Result<ReaperPool::Reapers::iterator, int> ReaperPool::add() {
  Result<StartedReaper, int> fresh = fork_job_reaper();
  if (!fresh) return Result<Reapers::iterator, int>::failure(fresh.error());
  Reaper made;
  made.pidfd = std::move(fresh->pidfd);
  made.control = std::move(fresh->control);
  return reapers_.emplace(fresh->pid, std::move(made)).first;
}

void ReaperPool::look_at_stopped() {
  const auto now = Clock::now();
  for (auto& [pid, reaper] : reapers_) {
    if (!reaper.busy || reaper.killed_stopped) continue;
    siginfo_t info{};
    const bool stopped =
        wait_child(P_PID, pid, &info, WSTOPPED | WNOHANG | WNOWAIT | __WCLONE) == 0 && info.si_pid == pid;
    if (!stopped) {
      reaper.stopped_since.reset();
      continue;
    }
    if (!reaper.stopped_since) reaper.stopped_since = now;
    if (now - *reaper.stopped_since < kReaperStoppedLimit) continue;
    reaper.killed_stopped = true;
    kill(pid);
  }
}

// A reaper hears of no new job before the host has heard it go idle, which
// clears its ask, so what lies below it here is the stopped job's.
void ReaperPool::sweep() {
  std::set<pid_t> roots;
  for (auto& [pid, reaper] : reapers_) {
    if (reaper.sweep) roots.insert(pid);
    reaper.sweep = false;
  }
  if (!roots.empty()) kill_subtrees_round(roots);
}

void ReaperPool::let_idle_go() {
  std::vector<Reaper*> idle;
  for (auto& [pid, reaper] : reapers_) {
    if (!reaper.busy && reaper.control) idle.push_back(&reaper);
  }
  if (idle.size() <= kIdleReapers) return;
  std::sort(idle.begin(), idle.end(), [](const Reaper* a, const Reaper* b) { return a->idle_since < b->idle_since; });
  const auto now = Clock::now();
  for (std::size_t i = 0; i < idle.size() - kIdleReapers && now - idle[i]->idle_since >= kIdleGrace; ++i) {
    idle[i]->control.reset();
  }
}

std::optional<ReaperPool::Clock::time_point> ReaperPool::idle_due() const {
  std::vector<Clock::time_point> since;
  for (const auto& [pid, reaper] : reapers_) {
    if (!reaper.busy && reaper.control) since.push_back(reaper.idle_since);
  }
  if (since.size() <= kIdleReapers) return std::nullopt;
  return *std::min_element(since.begin(), since.end()) + kIdleGrace;
}

void ReaperPool::kill(pid_t pid) {
  const auto it = reapers_.find(pid);
  if (it != reapers_.end()) kill_by_pidfd(it->second.pidfd.get());
}

int ReaperPool::wait_ms() const {
  int ms = -1;
  if (std::any_of(reapers_.begin(), reapers_.end(),
                  [](const auto& r) { return r.second.busy && !r.second.killed_stopped; })) {
    ms = kReaperLookMs;
  }
  if (const auto due = idle_due()) ms = sooner_timeout(ms, timeout_until(*due));
  return ms;
}

std::size_t ReaperPool::watch(std::vector<pollfd>& fds) const {
  for (const auto& [pid, reaper] : reapers_) fds.push_back({reaper.pidfd.get(), POLLIN, 0});
  const std::size_t lines = fds.size();
  for (const auto& [pid, reaper] : reapers_) fds.push_back({reaper.control ? reaper.control.get() : -1, POLLIN, 0});
  return lines;
}

}  // namespace vaxo
