/*
 * Turns a ProcessSpec into a running job with pipes to its standard streams. begin_process_job
 * checks the spec, makes the pipes, builds the launch and passes it to begin_in_job, which picks a
 * cgroup leaf, the job host or a plain child. A begun job may still be waiting for its start to be
 * confirmed, so finish_start has to follow; spawn_process_job and start_in_job do both steps.
 * Descriptors are owned by UniqueFd throughout, so an early return closes whatever was opened.
 */
#include "platform/process_jobs/process_job.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/process_jobs/child_launch.hpp"
#include "platform/process_jobs/job_kinds.hpp"
#include "support/os_error.hpp"
#include "support/posix_path.hpp"

namespace vaxo {

namespace {

constexpr std::string_view kSpawnFailed = "Failed to spawn: ";

Error spawn_error(std::string_view reason) { return err(std::string(kSpawnFailed) + std::string(reason)); }

// Names the first thing the exec interface could not carry intact. C strings end at a NUL, so an
// argument "a\0b" would arrive as "a". A variable named "A=B" with value "c" would become "A=B=c"
// and be read as A holding "B=c".
std::optional<std::string> spec_fault(const ProcessSpec& spec) {
  if (posix_path::has_nul(spec.program)) return "the program path contains a NUL character";
  for (const std::string& a : spec.argv) {
    if (posix_path::has_nul(a)) return "the command contains a NUL character";
  }
  if (spec.cwd && posix_path::has_nul(*spec.cwd)) return "the working folder contains a NUL character";
  for (const auto& [name, value] : spec.env) {
    if (name.empty()) return "an environment variable name is empty";
    if (posix_path::has_nul(name)) return "an environment variable name contains a NUL character";
    if (name.find('=') != std::string::npos) return "an environment variable name contains \"=\"";
    if (posix_path::has_nul(value)) return "an environment variable value contains a NUL character";
  }
  return std::nullopt;
}

// Moves a descriptor above the standard three so dup2 onto 0-2 cannot clobber it.
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  // Takes the lowest free number from 3 up and keeps close-on-exec set. A pipe can land on 0-2
  // when the program itself runs with a standard stream closed.
  UniqueFd lifted(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
  if (!lifted) return false;
  fd = std::move(lifted);
  return true;
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile; a stray copy of a
  // write end would hold back end-of-file from the reader.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (!lift_above_stdio(p.read) || !lift_above_stdio(p.write)) return std::nullopt;
  return p;
}

// Adds the flag to those already set. It belongs to one end of a pipe, so making the program's end
// nonblocking leaves the command's end blocking.
bool set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

Error spawn_os_error(int code) { return spawn_error(os_error_text(code)); }

class RealLauncher final : public ProcessJobLauncher {
 public:
  Result<SpawnedJob> spawn(const ProcessSpec& spec) override { return spawn_process_job(spec); }
  Result<SpawnedJob> begin(const ProcessSpec& spec) override { return begin_process_job(spec); }
  // In fallback mode this starts the job host ahead of the first command; in cgroup mode link()
  // returns null and nothing starts.
  void prepare() override { process_job_host().link(); }
};

// Starts the leader in one of three ways and wraps it in the matching job kind. Errors leave here
// without the "Failed to spawn: " prefix, which the callers that want it add.
Result<std::unique_ptr<ProcessJob>> begin_in_job(ChildLaunch launch, JobHost& host) {
  if (host.mode() == JobMode::Cgroup) {
    Result<JobGroup> leaf = host.groups()->create_leaf();
    if (!leaf) return err(leaf.error());
    // Borrowed from `leaf`, which has to stay alive until launch_child returns; ownership then
    // moves into the job.
    launch.cgroup_fd = leaf->dir_fd();
    Result<LaunchedChild, int> child = launch_child(launch);
    if (!child) return err(os_error_text(child.error()));  // the empty leaf goes with `leaf`
    // The token is empty because the group alone tells who is a member.
    return own_child_job(std::move(*child), std::move(*leaf), std::string());
  }
  // The token travels in the environment to everything the command starts.
  std::string token = host.new_token();
  const std::string prefix = std::string(kJobTokenVariable) + "=";
  // A program that itself runs inside a job inherits that job's token. It has to go, since
  // read_process_env stops at the first match and would report the outer job. The "=" in the
  // prefix spares longer names that merely begin the same.
  std::erase_if(launch.env, [&](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; });
  launch.env.push_back(prefix + token);
  if (std::shared_ptr<JobHostLink> link = host.link()) {
    // Handed to the host; the reaper's answer is waited for by finish_start.
    Result<JobHostLink::PendingStart> pending = link->begin_spawn(launch);
    if (!pending) return err(pending.error());
    return hosted_job(std::move(token), std::move(link), std::move(*pending));
  }
  // No job host: the program's own child, whose orphans go to init.
  Result<LaunchedChild, int> child = launch_child(launch);
  if (!child) return err(os_error_text(child.error()));
  return own_child_job(std::move(*child), std::nullopt, std::move(token));
}

}  // namespace

// For callers that set up their own ChildLaunch, stdio included. If finish_start fails, the job is
// destroyed on return.
Result<std::unique_ptr<ProcessJob>> start_in_job(ChildLaunch launch, JobHost& host) {
  Result<std::unique_ptr<ProcessJob>> job = begin_in_job(std::move(launch), host);
  if (!job) return job;
  if (Status started = (*job)->finish_start(); !started) return err(started.error());
  return job;
}

Result<SpawnedJob> spawn_process_job(const ProcessSpec& spec) { return spawn_process_job(spec, process_job_host()); }

Result<SpawnedJob> spawn_process_job(const ProcessSpec& spec, JobHost& host) {
  Result<SpawnedJob> spawned = begin_process_job(spec, host);
  if (!spawned) return spawned;
  // Errors from begin_process_job already carry the prefix and pass through unchanged above; one
  // from finish_start gets it here.
  if (Status started = spawned->job->finish_start(); !started) return spawn_error(started.error());
  return spawned;
}

Result<SpawnedJob> begin_process_job(const ProcessSpec& spec) { return begin_process_job(spec, process_job_host()); }

Result<SpawnedJob> begin_process_job(const ProcessSpec& spec, JobHost& host) {
  if (auto fault = spec_fault(spec)) return spawn_error(*fault);
  if (spec.argv.empty()) return spawn_error("no arguments");

  // Without pipe_stdin no pipe is made and the command reads /dev/null, so it meets end-of-file at
  // once.
  std::optional<Pipe> in;
  if (spec.pipe_stdin) {
    in = make_pipe();
    if (!in) return spawn_os_error(errno);
  }
  std::optional<Pipe> out = make_pipe();
  if (!out) return spawn_os_error(errno);
  std::optional<Pipe> errp = make_pipe();
  if (!errp) return spawn_os_error(errno);

  // Everything the child gets is built before the start.
  ChildLaunch launch;
  launch.program = spec.program;
  launch.argv = spec.argv;
  launch.env = merge_environment(own_environment(), spec.env, OverridePlacement::in_place);
  launch.cwd = spec.cwd;
  // These are borrowed numbers: the three pipes must stay open until begin_in_job has returned.
  launch.stdio = {in ? ChildStdio::dup(in->read.get()) : ChildStdio::open("/dev/null", O_RDONLY),
                  ChildStdio::dup(out->write.get()), ChildStdio::dup(errp->write.get())};

  Result<std::unique_ptr<ProcessJob>> job = begin_in_job(std::move(launch), host);
  if (!job) return spawn_error(job.error());

  // The child's ends belong to the child now.
  if (in) in->read.reset();
  // While the program held a write end itself, reading the output would never reach end-of-file,
  // even after the command and its children had ended.
  out->write.reset();
  errp->write.reset();

  SpawnedJob spawned;
  if (in) spawned.pipes.stdin_fd = std::move(in->write);
  spawned.pipes.stdout_fd = std::move(out->read);
  spawned.pipes.stderr_fd = std::move(errp->read);
  // The command may already be running, so a lacking exit descriptor or a failed nonblocking
  // switch is no error: the job and its pipes are still returned, with the kind
  // OutsideStopControl.
  bool controlled = (*job)->leader_exit_fd() >= 0;
  for (UniqueFd* fd : {&spawned.pipes.stdin_fd, &spawned.pipes.stdout_fd, &spawned.pipes.stderr_fd}) {
    // stdin_fd is invalid when no input pipe was asked for, and that does not count against
    // control.
    if (fd->valid() && !set_nonblocking(fd->get())) controlled = false;
  }
  spawned.kind = controlled ? SpawnedJob::Kind::Started : SpawnedJob::Kind::OutsideStopControl;
  spawned.job = std::move(*job);
  return spawned;
}

ProcessJobLauncher& real_process_job_launcher() {
  // Built at the first call, once even if several threads arrive together, and shared by all
  // callers; it holds no state of its own.
  static RealLauncher launcher;
  return launcher;
}

}  // namespace vaxo
