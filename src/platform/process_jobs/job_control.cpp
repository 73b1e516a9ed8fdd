#include "platform/process_jobs/job_control.hpp"

#include <poll.h>

#include <algorithm>
#include <thread>

#include "platform/exit_code.hpp"
#include "support/watch.hpp"

namespace vaxo {

LeaderStatus ended_leader(bool signaled, int status, bool stopped) {
  LeaderStatus s;
  s.kind = LeaderStatus::Kind::Exited;
  s.exit_code = exit_code_of(signaled, status, stopped);
  s.signaled = signaled;
  s.status = status;
  return s;
}

LeaderStatus wait_process_job_leader(ProcessJob& job, std::chrono::milliseconds limit) {
  const Deadline deadline = SteadyClock::now() + limit;
  bool exit_fd_ready = false;
  for (;;) {
    LeaderStatus s = job.leader_status();
    if (s.kind != LeaderStatus::Kind::Running) return s;
    const auto now = SteadyClock::now();
    if (now >= deadline) return s;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const int fd = exit_fd_ready ? -1 : job.leader_exit_fd();
    if (fd >= 0) {
      pollfd p{fd, POLLIN, 0};
      exit_fd_ready = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60000))) > 0;
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

JobStopResult stop_process_job(ProcessJob& job, const JobStopLimits& limits,
                               const std::function<void(JobHalf)>& half_done) {
  using std::chrono::milliseconds;
  const Deadline start = SteadyClock::now();
  const Deadline tree_deadline = start + limits.tree;
  const Deadline leader_deadline = start + limits.leader;
  JobStopResult result;
  bool tree_done = false;
  bool leader_done = false;
  Deadline next_round = start;  // timed rounds
  bool tree_changed = true;      // the job's tree descriptor was ready (or nothing was looked at yet)
  bool exit_fd_ready = false;
  const auto finish = [&](JobHalf half, bool& done) {
    done = true;
    // A watcher that speaks for both halves may have said the tree's end
    // together with the leader's, read with the leader's.
    if (half == JobHalf::Leader) tree_changed = true;
    if (half_done) half_done(half);
  };
  // A job whose watcher reports the tree's end is looked at again when it
  // speaks (or at the deadline), not every few milliseconds: many jobs
  // stopping at once would otherwise keep the machine busy waking. Asked
  // afresh each time: the watcher may be lost meanwhile.
  const auto round_due = [&] {
    return tree_changed ? SteadyClock::time_point::min() : job.rounds_on_change_only() ? tree_deadline : next_round;
  };

  while (!tree_done || !leader_done) {
    auto now = SteadyClock::now();
    if (!tree_done && now >= round_due()) {
      tree_changed = false;
      const TreeRound round = job.terminate_round();
      now = SteadyClock::now();
      if (round == TreeRound::Empty) {
        result.tree_confirmed = true;
        finish(JobHalf::Tree, tree_done);
      } else if (round == TreeRound::Failed || now >= tree_deadline) {
        finish(JobHalf::Tree, tree_done);
      } else {
        next_round = now + limits.poll;
      }
    }
    if (!leader_done) {
      const LeaderStatus s = job.leader_status();
      if (s.kind == LeaderStatus::Kind::Exited) {
        result.leader = JobStopResult::Leader::Exited;
        result.leader_exit_code = s.exit_code;
        finish(JobHalf::Leader, leader_done);
      } else if (s.kind == LeaderStatus::Kind::Failed) {
        result.leader = JobStopResult::Leader::Failed;
        result.leader_error = s.error;
        finish(JobHalf::Leader, leader_done);
      } else if (SteadyClock::now() >= leader_deadline) {
        result.leader = JobStopResult::Leader::TimedOut;
        finish(JobHalf::Leader, leader_done);
      }
    }
    if (tree_done && leader_done) break;

    // Sleep until the next tree round or the leader's deadline, waking early
    // when the leader exits or the tree changes.
    Deadline wake = tree_done ? leader_deadline : round_due();
    if (!leader_done) wake = std::min(wake, leader_deadline);
    now = SteadyClock::now();
    if (wake <= now) continue;
    const auto left = std::chrono::ceil<milliseconds>(wake - now);
    // The two may be one descriptor (a reaper's line says both).
    pollfd fds[2];
    nfds_t count = 0;
    const int exit_fd = leader_done || exit_fd_ready ? -1 : job.leader_exit_fd();
    const nfds_t exit_at = count;
    if (exit_fd >= 0) fds[count++] = {exit_fd, POLLIN, 0};
    const int tree_fd = tree_done ? -1 : job.tree_change_fd();
    const nfds_t tree_at = count;
    if (tree_fd >= 0) fds[count++] = {tree_fd, job.tree_change_events(), 0};
    if (count == 0) {
      std::this_thread::sleep_for(std::min(left, limits.poll));
      continue;
    }
    const int timeout = static_cast<int>(std::min<milliseconds::rep>(left.count(), 60000));
    if (::poll(fds, count, timeout) <= 0) continue;
    // A readable exit descriptor stays readable; should the status still say
    // running, sleep from then on rather than spin.
    if (exit_fd >= 0 && fds[exit_at].revents) exit_fd_ready = true;
    if (tree_fd >= 0 && fds[tree_at].revents) tree_changed = true;  // a member ended: look again now
  }
  return result;
}

}  // namespace vaxo
