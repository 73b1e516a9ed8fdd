#pragma once
// Process jobs: a command started so that its whole process tree can be
// stopped and the stop confirmed.
//
// A job's leader is started in a session of its own (its pid is the group and
// session id), with every signal back at its default, an empty signal mask,
// and only the three standard descriptors. The leader is watched with a pidfd
// and is not reaped until the job is destroyed, so its pid (and with it the
// group id) can never name another process while the job may still signal it.
//
// Who is a member depends on the host's mode (job_host.hpp). In cgroup mode
// the leader starts inside a leaf group of its own, and the group alone
// decides: terminating freezes and kills it, and the tree counts as empty once
// the group is no longer populated. In the fallback, each job has a reaper of
// its own (job_reaper.hpp), the leader's parent and the subreaper of all the
// job leaves: the job is exactly the reaper's descendants, wherever they went
// and whatever environment they kept. The reaper kills them and confirms the
// tree empty; should it be killed, the job host takes the job over and does
// the same. Should both be lost, what the leader's group, session and token
// still name is killed, and nothing can be confirmed. A job whose host or
// reaper was lost while it ran is stopped by them at once (lost()). Without
// a job host at all, the leader is the program's own child, and members are
// listed from /proc before anything is killed: the leader's session and group,
// every descendant of a member, and every process carrying the job's token in
// its environment. No process outside the job is ever signalled. Zombies do
// not count as members.
//
// A job destroyed after its command ended by itself terminates nothing: what
// the command left running keeps running.
//
// The interface has a real implementation (spawn_process_job) and lends itself
// to fakes that script the outcomes a test cannot provoke (a tree that will not
// empty, a leader wait that fails).

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/job_host.hpp"
#include "platform/job_spawn.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// What to start. argv includes argv[0]; env entries are set on top of the
// program's inherited environment (a later entry with the same name wins).
struct ProcessSpec {
  std::string program;
  std::vector<std::string> argv;
  std::optional<std::string> cwd;
  std::vector<std::pair<std::string, std::string>> env;
  // With a stdin pipe the child reads what the desktop writes; without one it
  // reads /dev/null (never the desktop's own standard input).
  bool pipe_stdin = false;
};

// The desktop's ends of the job's pipes: non-blocking and close-on-exec.
struct JobPipes {
  UniqueFd stdin_fd;  // invalid when the process was given no stdin pipe
  UniqueFd stdout_fd;
  UniqueFd stderr_fd;
};

// The leader's state as seen without blocking.
struct LeaderStatus {
  enum class Kind { Running, Exited, Failed };
  Kind kind = Kind::Running;
  int exit_code = 0;   // Exited
  std::string error;   // Failed: the OS error text
  // Exited: how, as the wait reported it (terminal sessions map it themselves).
  bool signaled = false;
  int status = 0;  // the exit status, or the signal number
};

// One round of terminating a job's tree.
enum class TreeRound {
  Empty,        // no live member was found: the tree is confirmed empty
  MembersLeft,  // live members were found and sent SIGKILL
  Failed,       // the process table could not be read; nothing can be confirmed
};

// The leader probed after a leader wait that timed out.
enum class LeaderProbe { Exited, Running, Unavailable, Failed };

class ProcessJob {
 public:
  virtual ~ProcessJob() = default;

  // A job begun without waiting for its start (begin_process_job) waits for
  // it here; call it once, before anything else. Error: why the leader did
  // not start (nothing of the job is left, or it could not be known). Other
  // jobs: started already.
  virtual Status finish_start() { return {}; }

  virtual pid_t leader_pid() const = 0;

  // A descriptor that becomes readable once the leader has exited (or the job
  // was lost, or may have news: look at leader_status and lost); -1 when the
  // job has none (then leader_status is polled). It may change over the job's
  // life: ask again before each wait.
  virtual int leader_exit_fd() const = 0;

  // Never blocks. The exit code of an exited leader: its exit status; 1 when it
  // was killed by this job's own termination; 128 + the signal number when
  // another signal ended it.
  virtual LeaderStatus leader_status() = 0;

  // Kills every live member of the tree found now (the first round also marks
  // the job as terminated). Call it repeatedly until Empty or a deadline.
  virtual TreeRound terminate_round() = 0;

  virtual LeaderProbe probe_leader() = 0;

  // Why the job was taken from its command's control and is being stopped
  // (its job host was lost); none while it runs as started. A stop still
  // confirms it in the usual way. Never blocks.
  virtual std::optional<std::string> lost() { return std::nullopt; }

  // A descriptor that becomes ready for tree_change_events() when the tree
  // may have changed (a member ended); -1 when the job has none (then rounds
  // are timed). It may change over the job's life: ask again before each wait.
  virtual int tree_change_fd() const { return -1; }
  virtual short tree_change_events() const { return POLLPRI; }
  // Whether a round is worth making only once tree_change_fd() is ready: the
  // job's own watcher kills and says when the tree is empty, so timed rounds
  // would only wake the caller.
  virtual bool rounds_on_change_only() const { return false; }
};

// How a spawn went.
struct SpawnedJob {
  enum class Kind {
    Started,             // the process runs and is watched by its pidfd
    OutsideStopControl,  // the process exists but could not be watched (no pidfd)
  };
  Kind kind = Kind::Started;
  std::unique_ptr<ProcessJob> job;
  JobPipes pipes;
};

// Starts `spec`. Failures are "Failed to spawn: " followed by the reason, also
// for a program that cannot be executed and a working folder that does not
// exist (the start reports them; they never show up as an exit status). A NUL
// in the program, an argument, the working folder or the environment, and an
// empty environment name or one holding "=", are refused before anything runs.
Result<SpawnedJob> spawn_process_job(const ProcessSpec& spec);
Result<SpawnedJob> spawn_process_job(const ProcessSpec& spec, JobHost& host);

// The same, but where a job host starts the leader, only the request is
// made: the wait for its answer is the job's finish_start, which must come
// next (its error, prefixed "Failed to spawn: ", is the spawn's). So callers
// that start jobs under a lock wait outside it.
Result<SpawnedJob> begin_process_job(const ProcessSpec& spec);
Result<SpawnedJob> begin_process_job(const ProcessSpec& spec, JobHost& host);

// Starts a prepared child as the leader of a new job of `host` (commands and
// terminals both start this way). Error: the reason, without a prefix.
Result<std::unique_ptr<ProcessJob>> start_in_job(ChildLaunch launch, JobHost& host);

// Starting jobs behind an interface, so commands can be given a fake.
class ProcessJobLauncher {
 public:
  virtual ~ProcessJobLauncher() = default;
  virtual Result<SpawnedJob> spawn(const ProcessSpec& spec) = 0;
  // See begin_process_job; a launcher without the split starts at once.
  virtual Result<SpawnedJob> begin(const ProcessSpec& spec) { return spawn(spec); }
  // Before a begin under a lock: whatever the start would wait for first (the
  // fallback's job host, started or replaced) is made ready here.
  virtual void prepare() {}
};

// The launcher of real jobs (process-wide, stateless).
ProcessJobLauncher& real_process_job_launcher();

// Limits of a job stop; tests shorten them.
struct JobStopLimits {
  std::chrono::milliseconds tree{2000};    // confirming the tree empty
  std::chrono::milliseconds leader{5000};  // waiting for the leader to exit
  std::chrono::milliseconds poll{10};      // between tree rounds
};

struct JobStopResult {
  bool tree_confirmed = false;
  enum class Leader { Exited, Failed, TimedOut };
  Leader leader = Leader::TimedOut;
  int leader_exit_code = 0;  // Exited
  std::string leader_error;  // Failed
};

enum class JobHalf { Tree, Leader };

// Terminates the job's tree and waits for its leader, both halves at once and
// each to its own limit (both counted from the start). `half_done` (optional)
// is called as each half ends. Blocking.
JobStopResult stop_process_job(ProcessJob& job, const JobStopLimits& limits,
                               const std::function<void(JobHalf)>& half_done = {});

// Waits up to `limit` for the leader to leave Running. Blocking.
LeaderStatus wait_process_job_leader(ProcessJob& job, std::chrono::milliseconds limit);

}  // namespace vaxo
