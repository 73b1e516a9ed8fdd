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
// Who is a member depends on the host's mode (job_host.hpp), and so does the
// kind of job (job_kinds.hpp). In cgroup mode the leader starts inside a leaf
// group of its own, and the group alone decides: terminating freezes and
// kills it, and the tree counts as empty once the group is no longer
// populated. In the fallback, each job has a reaper of its own (reaper.hpp),
// the leader's parent and the subreaper of all the job leaves: the job is
// exactly the reaper's descendants, wherever they went and whatever
// environment they kept. The reaper kills them and confirms the tree empty;
// should it be lost, the job host takes the job over and does the same
// (wire.hpp). Should both be lost, what the leader's group, session and token
// still name is killed, and nothing can be confirmed. A job whose host or
// reaper was lost while it ran is stopped by them at once (lost()). Without
// a job host at all, the leader is the program's own child, and members are
// found as member_scan.hpp says. No process outside the job is ever
// signalled. Zombies do not count as members.
//
// A job destroyed after its command ended by itself terminates nothing: what
// the command left running keeps running.
//
// The interface (job_control.hpp) has a real implementation
// (spawn_process_job) and lends itself to fakes that script the outcomes a
// test cannot provoke (a tree that will not empty, a leader wait that fails).

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process_jobs/child_launch.hpp"
#include "platform/process_jobs/job_control.hpp"
#include "platform/process_jobs/job_host.hpp"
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

}  // namespace vaxo
