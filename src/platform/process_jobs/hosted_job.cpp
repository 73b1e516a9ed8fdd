// A job whose leader runs under a reaper of the job host (reaper.hpp): the
// reaper reports the leader's end, stops the job and says when it is empty,
// all on the job's own line; should the reaper be lost, the host says the
// same through the job's LeaderWatch (the messages: wire.hpp).

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include "platform/poll_set.hpp"
#include "platform/process_jobs/job_kinds.hpp"
#include "platform/process_jobs/member_scan.hpp"
#include "platform/process_jobs/wire.hpp"

namespace vaxo {

namespace {

class HostedProcessJob final : public ProcessJob {
 public:
  HostedProcessJob(std::string token, std::shared_ptr<JobHostLink> link, JobHostLink::PendingStart pending)
      : link_(std::move(link)),
        number_(pending.job),
        watch_(pending.watch),
        pending_(std::move(pending)),
        scan_(std::move(token)) {}

  // The leader is its reaper's (or the host's) child: reaped there once it
  // has ended.
  ~HostedProcessJob() override {
    if (reaper_) job_wire::send_frame(reaper_.get(), job_wire::Writer(job_wire::Type::Release));
    reaper_.reset();
    link_->release(number_);
  }

  Status finish_start() override {
    if (!pending_) return {};
    Result<JobHostLink::Leader> leader = link_->finish_spawn(std::move(*pending_));
    pending_.reset();
    if (!leader) return err(leader.error());
    pid_ = leader->pid;
    pidfd_ = std::move(leader->pidfd);
    reaper_ = std::move(leader->reaper);
    return {};
  }

  pid_t leader_pid() const override { return pid_; }
  int leader_exit_fd() const override { return reaper_ ? reaper_.get() : watch_->fd(); }
  int tree_change_fd() const override { return reaper_ ? reaper_.get() : -1; }  // the reaper says TreeEmpty there
  short tree_change_events() const override { return POLLIN; }
  bool rounds_on_change_only() const override { return reaper_.valid(); }

  // As the reaper reported it, or, once the reaper is gone, as the host does.
  LeaderStatus leader_status() override {
    if (exited_) return *exited_;
    read_reaper();
    std::optional<LeaderWatch::Now> ended = reaper_leader_;
    if (!ended && !reaper_) {
      const LeaderWatch::Now now = watch_->now();
      if (now.state == LeaderWatch::State::Lost) return {LeaderStatus::Kind::Failed, 0, kJobHostAndReaperLost};
      if (now.state == LeaderWatch::State::Ended) ended = now;
    }
    if (!ended) return {};
    exited_ = ended_leader(ended->signaled, ended->status, terminated_);
    return *exited_;
  }

  // The reaper kills the job and says when it is empty; a lost reaper's job
  // is ended by the host, which says the same. With both lost, what can still
  // be found is killed, and nothing is confirmed.
  TreeRound terminate_round() override {
    terminated_ = true;
    read_reaper();
    if (reaper_emptied_) return TreeRound::Empty;
    if (reaper_) {
      if (!stop_sent_) {
        // The leader and its group go at once, without waiting for the
        // reaper to run: the reaper holds the leader unreaped, so its pid
        // still names its group.
        if (pidfd_) kill_by_pidfd(pidfd_.get());
        ::kill(-pid_, SIGKILL);
        stop_sent_ = job_wire::send_frame(reaper_.get(), job_wire::Writer(job_wire::Type::Stop));
      }
      return TreeRound::MembersLeft;
    }
    const LeaderWatch::Now now = watch_->now();
    if (now.tree_empty) return TreeRound::Empty;
    if (now.state != LeaderWatch::State::Lost) return TreeRound::MembersLeft;
    // Both are lost, and the leader may have been reaped elsewhere. While it
    // lives (its pidfd says so), its pid still names its group and session,
    // so their members and the token's carriers are killed; the leader
    // through its pidfd in any case.
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) scan_.round(pid_, link_.get());
      kill_by_pidfd(pidfd_.get());
    }
    return TreeRound::Failed;
  }

  LeaderProbe probe_leader() override {
    const LeaderStatus s = leader_status();
    if (s.kind == LeaderStatus::Kind::Failed) return LeaderProbe::Failed;
    return s.kind == LeaderStatus::Kind::Exited ? LeaderProbe::Exited : LeaderProbe::Running;
  }

  // A command that ended by itself before anything was lost keeps its exit.
  // A lost reaper's job is described once the host has said why (or is lost
  // too).
  std::optional<std::string> lost() override {
    read_reaper();
    if (own_exit_) return std::nullopt;
    if (host_lost_) return link_->lost_reason();
    if (!reaper_lost_) return std::nullopt;
    const LeaderWatch::Now now = watch_->now();
    if (now.reaper_lost) return *now.reaper_lost;
    if (now.state == LeaderWatch::State::Lost) return std::string(kJobHostAndReaperLost);
    return std::nullopt;
  }

 private:
  // Takes in what the reaper has said so far, without blocking. Its line
  // ends only when the reaper was lost (it waits for the release).
  void read_reaper() {
    while (reaper_ && readable_now(reaper_.get())) {
      std::optional<job_wire::Frame> frame = job_wire::receive_frame(reaper_.get());
      job_wire::Reader fields = frame ? frame->fields() : job_wire::Reader(std::string_view());
      const job_wire::Type type = frame ? frame->type() : job_wire::Type{};
      if (type == job_wire::Type::Exited) {
        if (const std::optional<job_wire::LeaderEnd> end = job_wire::read_exited(fields)) {
          reaper_leader_.emplace();
          reaper_leader_->state = LeaderWatch::State::Ended;
          reaper_leader_->signaled = end->signaled;
          reaper_leader_->status = end->status;
          if (!host_lost_) own_exit_ = true;
          continue;
        }
      } else if (type == job_wire::Type::HostLost) {
        host_lost_ = true;
        continue;
      } else if (type == job_wire::Type::TreeEmpty) {
        reaper_emptied_ = true;
        continue;
      }
      reaper_.reset();  // ended, or not the reaper talking
      reaper_lost_ = true;
    }
  }

  std::shared_ptr<JobHostLink> link_;
  std::uint64_t number_;                              // the job's number at the host
  std::shared_ptr<LeaderWatch> watch_;                // the job as the host reports it
  std::optional<JobHostLink::PendingStart> pending_;  // until the start is heard
  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd reaper_;                                // the line to the job's reaper, while it lasts
  std::optional<LeaderWatch::Now> reaper_leader_;  // the leader's end as the reaper reported it
  bool reaper_lost_ = false;                       // the reaper's line ended: the reaper was killed
  bool host_lost_ = false;                         // the reaper reported its host ended
  bool own_exit_ = false;                          // the reaper reported the leader's end before any loss
  bool reaper_emptied_ = false;                    // the reaper found nothing of the job left
  bool stop_sent_ = false;
  MemberScan scan_;  // with host and reaper both lost
  std::optional<LeaderStatus> exited_;
  bool terminated_ = false;
};

}  // namespace

std::unique_ptr<ProcessJob> hosted_job(std::string token, std::shared_ptr<JobHostLink> link,
                                       JobHostLink::PendingStart pending) {
  return std::make_unique<HostedProcessJob>(std::move(token), std::move(link), std::move(pending));
}

}  // namespace vaxo
