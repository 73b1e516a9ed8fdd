#pragma once
// A scripted process job for the stop outcomes a real process cannot be made
// to produce: a tree that will not empty, a leader wait that times out or
// fails. Its pipes are real; the test holds the child's ends.

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/process_jobs/process_job.hpp"

namespace vaxo::test {

struct FakeJobScript {
  // Tree: how many rounds still find live members before the tree is empty;
  // negative: it never empties. `tree_fails`: the process table cannot be read.
  int tree_rounds_left = 0;
  bool tree_fails = false;
  // Leader: exits with `kill_exit_code` when the tree is terminated, unless it
  // hangs (never exits).
  bool leader_hangs = false;
  int kill_exit_code = 1;
  // The first `status_failures` leader_status calls fail.
  int status_failures = 0;
  LeaderProbe probe = LeaderProbe::Running;
  SpawnedJob::Kind kind = SpawnedJob::Kind::Started;
  // At the spawn: output written, output closed, the leader already exited.
  std::string initial_stdout{};
  bool output_closed = false;
  std::optional<int> exited_with{};
  // The job was taken from its command (its job host or reaper was lost): why.
  std::optional<std::string> lost{};
};

// What the test keeps of a fake job: the child's pipe ends and the leader.
struct FakeJobState {
  explicit FakeJobState(FakeJobScript s) : script(s), exit_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~FakeJobState() { close(exit_fd); }

  std::mutex mutex;
  FakeJobScript script;
  int exit_fd;
  std::optional<int> exit_code;
  int tree_rounds = 0;
  bool terminated = false;
  bool destroyed = false;
  UniqueFd child_stdin, child_stdout, child_stderr;

  // The leader exits by itself.
  void exit(int code) {
    std::lock_guard lock(mutex);
    exit_locked(code);
  }
  void exit_locked(int code) {
    if (exit_code) return;
    exit_code = code;
    eventfd_write(exit_fd, 1);
  }
  // The process closes its output (end of file on both pipes).
  void close_output() {
    std::lock_guard lock(mutex);
    child_stdout.reset();
    child_stderr.reset();
  }
  int rounds() {
    std::lock_guard lock(mutex);
    return tree_rounds;
  }
  void write_stdout(std::string_view text) {
    std::lock_guard lock(mutex);
    if (child_stdout) (void)!::write(child_stdout.get(), text.data(), text.size());
  }
};

class FakeProcessJob final : public ProcessJob {
 public:
  explicit FakeProcessJob(std::shared_ptr<FakeJobState> s) : s_(std::move(s)) {}
  ~FakeProcessJob() override {
    std::lock_guard lock(s_->mutex);
    s_->destroyed = true;
  }
  pid_t leader_pid() const override { return 424242; }
  int leader_exit_fd() const override { return s_->exit_fd; }
  LeaderStatus leader_status() override {
    std::lock_guard lock(s_->mutex);
    if (s_->script.status_failures > 0) {
      --s_->script.status_failures;
      return {LeaderStatus::Kind::Failed, 0, "No child processes (os error 10)"};
    }
    if (s_->exit_code) return {LeaderStatus::Kind::Exited, *s_->exit_code, {}};
    return {};
  }
  TreeRound terminate_round() override {
    std::lock_guard lock(s_->mutex);
    s_->terminated = true;
    ++s_->tree_rounds;
    if (!s_->script.leader_hangs) {
      s_->exit_locked(s_->script.kill_exit_code);
      s_->child_stdout.reset();
      s_->child_stderr.reset();
      s_->child_stdin.reset();
    }
    if (s_->script.tree_fails) return TreeRound::Failed;
    if (s_->script.tree_rounds_left < 0) return TreeRound::MembersLeft;
    if (s_->script.tree_rounds_left == 0) return TreeRound::Empty;
    --s_->script.tree_rounds_left;
    return TreeRound::MembersLeft;
  }
  std::optional<std::string> lost() override {
    std::lock_guard lock(s_->mutex);
    return s_->script.lost;
  }
  LeaderProbe probe_leader() override {
    std::lock_guard lock(s_->mutex);
    return s_->script.probe;
  }

 private:
  std::shared_ptr<FakeJobState> s_;
};

// Hands out one fake job per spawn, each with the script given before.
class FakeLauncher final : public ProcessJobLauncher {
 public:
  explicit FakeLauncher(FakeJobScript script = {}) : script_(script) {}

  // Called at each spawn (with the lifecycle lock held: it must not call into the lifecycle).
  std::function<void()> on_spawn;

  Result<SpawnedJob> spawn(const ProcessSpec& spec) override {
    if (on_spawn) on_spawn();
    auto state = std::make_shared<FakeJobState>(script_);
    SpawnedJob spawned;
    spawned.kind = script_.kind;
    auto pipe = [](UniqueFd& desktop, UniqueFd& child, bool desktop_reads) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      desktop.reset(desktop_reads ? fds[0] : fds[1]);
      child.reset(desktop_reads ? fds[1] : fds[0]);
      fcntl(desktop.get(), F_SETFL, O_NONBLOCK);
    };
    if (spec.pipe_stdin) pipe(spawned.pipes.stdin_fd, state->child_stdin, false);
    pipe(spawned.pipes.stdout_fd, state->child_stdout, true);
    pipe(spawned.pipes.stderr_fd, state->child_stderr, true);
    if (!script_.initial_stdout.empty()) state->write_stdout(script_.initial_stdout);
    if (script_.output_closed) state->close_output();
    if (script_.exited_with) state->exit(*script_.exited_with);
    spawned.job = std::make_unique<FakeProcessJob>(state);
    std::lock_guard lock(mutex_);
    last_ = state;
    last_spec_ = spec;
    return spawned;
  }

  std::shared_ptr<FakeJobState> last() {
    std::lock_guard lock(mutex_);
    return last_;
  }
  std::optional<ProcessSpec> last_spec() {
    std::lock_guard lock(mutex_);
    return last_spec_;
  }

 private:
  FakeJobScript script_;
  std::mutex mutex_;
  std::shared_ptr<FakeJobState> last_;
  std::optional<ProcessSpec> last_spec_;
};

}  // namespace vaxo::test
