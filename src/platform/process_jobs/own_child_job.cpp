// A job whose leader is the program's own child: in cgroup mode, inside a
// leaf group of its own, which alone decides who is a member; without a job
// host, tracked by session, parentage and token (member_scan.hpp), its
// orphans going to init.

#include <poll.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/process_jobs/job_kinds.hpp"
#include "platform/process_jobs/member_scan.hpp"
#include "support/logger.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

class OwnChildJob final : public ProcessJob {
 public:
  OwnChildJob(LaunchedChild child, std::optional<JobGroup> group, std::string token)
      : pid_(child.pid), pidfd_(std::move(child.pidfd)), group_(std::move(group)), scan_(std::move(token)) {}

  ~OwnChildJob() override {
    pidfd_.reset();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return;  // reaped now (or not ours to reap)
    // The leader still runs (its stop was not confirmed): reap it whenever it
    // ends, so it does not stay a zombie. Nothing signals this pid any more.
    try {
      std::thread([pid = pid_] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (const std::system_error&) {
      log::warn(kLogTarget, "command process {} is left unreaped", pid_);
    }
  }

  pid_t leader_pid() const override { return pid_; }
  int leader_exit_fd() const override { return pidfd_.get(); }
  int tree_change_fd() const override { return group_ ? group_->events_fd() : -1; }
  short tree_change_events() const override { return POLLPRI; }

  LeaderStatus leader_status() override {
    if (exited_) return *exited_;
    siginfo_t info{};
    int r;
    // WNOWAIT: the leader stays a zombie until the job ends, keeping its pid.
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return {LeaderStatus::Kind::Failed, 0, last_os_error_text()};
    if (info.si_pid == 0) return {};
    exited_ = ended_leader(info.si_code != CLD_EXITED, info.si_status, terminated_);
    return *exited_;
  }

  TreeRound terminate_round() override {
    terminated_ = true;
    if (!group_) return scan_.round(pid_, nullptr);
    // The group decides: freeze, kill, and look whether anything is left.
    if (Status killed = group_->freeze_and_kill(); !killed) {
      log::warn(kLogTarget, "could not kill the job group {}: {}", group_->path(), killed.error());
    }
    const std::optional<bool> populated = group_->populated();
    if (!populated) return TreeRound::Failed;
    return *populated ? TreeRound::MembersLeft : TreeRound::Empty;
  }

  LeaderProbe probe_leader() override {
    if (!pidfd_) {
      const LeaderStatus s = leader_status();
      if (s.kind == LeaderStatus::Kind::Failed) return LeaderProbe::Failed;
      return s.kind == LeaderStatus::Kind::Exited ? LeaderProbe::Exited : LeaderProbe::Running;
    }
    pollfd p{pidfd_.get(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0 || (p.revents & (POLLERR | POLLNVAL))) return LeaderProbe::Failed;
    return r > 0 ? LeaderProbe::Exited : LeaderProbe::Running;
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  std::optional<JobGroup> group_;
  MemberScan scan_;  // without a group
  std::optional<LeaderStatus> exited_;
  bool terminated_ = false;
};

}  // namespace

std::unique_ptr<ProcessJob> own_child_job(LaunchedChild child, std::optional<JobGroup> group, std::string token) {
  return std::make_unique<OwnChildJob>(std::move(child), std::move(group), std::move(token));
}

}  // namespace vaxo
