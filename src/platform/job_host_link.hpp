#pragma once
// The program's side of its job host process (job_host_process.hpp): starts
// the host, asks it to start job leaders, and lets them go.
//
// A leader started here is the child of its job's reaper (job_reaper.hpp),
// not ours; the job talks to its reaper over the line that comes with the
// leader. Should the reaper be lost, the host takes the job over, and what it
// says of the leader comes here: its end and the job's emptiness (the
// LeaderWatch's descriptor becomes readable). The leader stays unreaped, so
// its pid keeps naming it, until release(). One thread reads the socket; any
// thread may spawn or release. Destroying the link closes the socket: the
// host ends and is reaped here.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/job_spawn.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

inline constexpr const char* kJobHostEnded = "the job host has ended";

// How a hosted leader stands, as the host reported it (once it holds the job).
class LeaderWatch {
 public:
  enum class State { Running, Ended, Lost };
  struct Now {
    State state = State::Running;
    bool signaled = false;  // Ended: killed by signal `status`, else exited with it
    int status = 0;
    bool tree_empty = false;  // nothing of the job is left
  };
  LeaderWatch();
  // Readable once the state has left Running or the tree is empty.
  int fd() const { return ready_.get(); }
  Now now() const;

 private:
  friend class JobHostLink;
  void settle(State state, bool signaled = false, int status = 0);
  void empty_tree();
  UniqueFd ready_;
  mutable std::mutex mutex_;
  Now now_;
};

class JobHostLink {
 public:
  // Starts the host from the program's own executable and waits up to `limit`
  // for it to answer. Error: why there is no host.
  static Result<std::shared_ptr<JobHostLink>> start(std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~JobHostLink();
  JobHostLink(const JobHostLink&) = delete;
  JobHostLink& operator=(const JobHostLink&) = delete;

  pid_t host_pid() const { return host_pid_; }

  struct Leader {
    pid_t pid = -1;
    UniqueFd pidfd;
    UniqueFd reaper;  // the line to the job's reaper
    std::shared_ptr<LeaderWatch> watch;
  };
  // Starts `launch` in the host. Error: the errno value of the failed step, as
  // launch_child reports it, or -1 when the host has ended (kJobHostEnded).
  Result<Leader, int> spawn(const ChildLaunch& launch);
  // The job is gone: the host reaps the leader once it has ended.
  void release(pid_t leader);
  // A leader started here and not yet released.
  bool is_leader(pid_t pid) const;
  // The host has ended (or stopped making sense): nothing more can be started.
  bool lost() const;

 private:
  JobHostLink(UniqueFd socket, pid_t host_pid, UniqueFd host_pidfd);
  void read_loop();
  void lose();

  UniqueFd socket_;
  const pid_t host_pid_;
  UniqueFd host_pidfd_;
  std::mutex send_mutex_;
  mutable std::mutex mutex_;  // the members below
  bool lost_ = false;
  bool closing_ = false;
  bool host_reaped_ = false;
  std::map<pid_t, std::shared_ptr<LeaderWatch>> leaders_;
  std::thread reader_;
};

}  // namespace vaxo
