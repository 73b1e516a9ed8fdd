#include "platform/process_jobs/child_launch.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/descriptor_limit.hpp"
#include "support/os_error.hpp"
#include "support/sanitizer_build.hpp"

// glibc 2.39 brought pidfd_spawn and the cgroup attribute of posix_spawn.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 39))
#define VAXO_HAVE_PIDFD_SPAWN 1
#endif


namespace vaxo {

namespace {

constexpr std::size_t kChildStackBytes = 64 * 1024;
// The kernel's signal set: one bit per signal (NSIG counts signal 0 too).
constexpr std::size_t kKernelSigsetBytes = (NSIG - 1) / 8;

struct KernelSigset {
  unsigned char bits[kKernelSigsetBytes];
};

// The kernel's struct sigaction differs among architectures, but all zeroes
// mean the same in every layout: SIG_DFL, no flags, nothing masked.
alignas(16) constexpr unsigned char kDefaultKernelAction[64] = {};

struct CStrings {
  explicit CStrings(const std::vector<std::string>& strings) {
    ptrs.reserve(strings.size() + 1);
    for (const std::string& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// Collects a child that failed before or at exec.
void reap_failed_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
  }
}

// --- The vfork-style child ---------------------------------------------------

// The kernel's struct rlimit64, as prlimit64 takes it on every architecture.
struct KernelRlimit {
  std::uint64_t soft;
  std::uint64_t hard;
};

// Everything the child reads, prepared by the parent as plain values. The
// parent is suspended until the child has exec'd or exited (CLONE_VFORK), so
// nothing here changes meanwhile; `error` is the one word the child writes.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;             // or null
  const char* open_path[3];    // per standard descriptor: a path to open, or null to dup
  int open_flags[3];
  int dup_fd[3];
  int cgroup_procs;            // the group's cgroup.procs opened for writing, or -1
  bool set_descriptor_limit;   // give the child descriptor_limit (the program raised its own)
  KernelRlimit descriptor_limit;
  int error;
};

// The child shares the parent's memory, so it calls the kernel through
// syscall() only: no libc state (locks, stdio, sanitizer bookkeeping of
// descriptors) is touched. errno is the suspended calling thread's.
__attribute__((no_sanitize("address", "undefined", "thread"), noreturn)) void child_fail(ChildPlan* plan) {
  plan->error = errno;
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

__attribute__((no_sanitize("address", "undefined", "thread"))) int child_main(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  // Into the job's group before anything else runs ("0": the writer itself).
  if (plan->cgroup_procs >= 0 && ::syscall(SYS_write, plan->cgroup_procs, "0", 1) != 1) child_fail(plan);
  if (::syscall(SYS_setsid) < 0) child_fail(plan);

  // Every signal at its default (handlers of the parent must never run here,
  // and an ignored signal would stay ignored past exec), glibc's own too.
  for (long sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::syscall(SYS_rt_sigaction, sig, kDefaultKernelAction, nullptr, kKernelSigsetBytes);
  }

  for (int target = 0; target < 3; ++target) {
    long fd = plan->dup_fd[target];
    if (plan->open_path[target]) {
      fd = ::syscall(SYS_openat, AT_FDCWD, plan->open_path[target], plan->open_flags[target]);
      if (fd < 0) child_fail(plan);
    }
    if (fd != target) {
      if (::syscall(SYS_dup3, fd, target, 0) < 0) child_fail(plan);
      if (plan->open_path[target]) ::syscall(SYS_close, fd);
    } else if (!plan->open_path[target]) {
      // dup3 onto itself is refused; clear close-on-exec instead.
      ::syscall(SYS_fcntl, fd, F_SETFD, 0);
    }
  }
  // Nothing else of the program's reaches the command.
  if (::syscall(SYS_close_range, 3, ~0U, 0) != 0) {
    for (long fd = 3; fd < 4096; ++fd) ::syscall(SYS_close, fd);
  }
  if (plan->set_descriptor_limit &&
      ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, &plan->descriptor_limit, nullptr) != 0) {
    child_fail(plan);
  }
  if (plan->cwd && ::syscall(SYS_chdir, plan->cwd) < 0) child_fail(plan);
  const KernelSigset none{};
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, kKernelSigsetBytes);
  ::syscall(SYS_execve, plan->program, plan->argv, plan->envp);
  child_fail(plan);
}

// ThreadSanitizer takes every clone() for a fork and runs its fork bookkeeping
// around it, which breaks a child that shares our memory; its builds call the
// C library's clone directly.
using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);
CloneFunction c_library_clone() {
#ifdef VAXO_THREAD_SANITIZER
  static const CloneFunction real = reinterpret_cast<CloneFunction>(::dlsym(RTLD_NEXT, "clone"));
  return real;
#else
  return ::clone;
#endif
}

class ChildStack {
 public:
  ChildStack() {
    void* p = ::mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
  }
  ~ChildStack() {
    if (base_) ::munmap(base_, kChildStackBytes);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;
  char* base() const { return base_; }
  // Stacks grow down on every architecture this builds for.
  char* top() const { return base_ + kChildStackBytes; }

 private:
  char* base_;
};

Result<LaunchedChild, int> launch_vfork_child(const ChildLaunch& launch, const std::optional<rlimit>& limit) {
  using R = Result<LaunchedChild, int>;
  CStrings argv(launch.argv);
  CStrings envp(launch.env);
  ChildPlan plan{};
  plan.program = launch.program.c_str();
  plan.argv = argv.ptrs.data();
  plan.envp = envp.ptrs.data();
  plan.cwd = launch.cwd ? launch.cwd->c_str() : nullptr;
  for (int i = 0; i < 3; ++i) {
    const ChildStdio& s = launch.stdio[static_cast<std::size_t>(i)];
    plan.open_path[i] = s.kind == ChildStdio::Kind::Open ? s.path.c_str() : nullptr;
    plan.open_flags[i] = s.flags;
    plan.dup_fd[i] = s.fd;
  }
  UniqueFd procs;
  if (launch.cgroup_fd >= 0) {
    procs.reset(::openat(launch.cgroup_fd, "cgroup.procs", O_WRONLY | O_CLOEXEC));
    if (!procs) return R::failure(errno);
  }
  plan.cgroup_procs = procs ? procs.get() : -1;
  if (limit) {
    plan.set_descriptor_limit = true;
    plan.descriptor_limit = {limit->rlim_cur, limit->rlim_max};
  }
  ChildStack stack;
  if (!stack.base()) return R::failure(errno);
  const CloneFunction clone_child = c_library_clone();
  if (!clone_child) return R::failure(ENOSYS);

  // No handler of ours may run in the child before it has reset them: block
  // everything, glibc's own signals too (hence the system call), around the
  // start.
  KernelSigset all, old{};
  std::memset(all.bits, 0xff, sizeof all.bits);
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetBytes);
  int pidfd = -1;
  const pid_t pid =
      clone_child(child_main, stack.top(), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &pidfd);
  const int clone_error = errno;
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetBytes);

  if (pid < 0) return R::failure(clone_error);
  UniqueFd fd(pidfd);
  if (plan.error != 0) {
    reap_failed_child(pid);
    return R::failure(plan.error);
  }
  return LaunchedChild{pid, std::move(fd)};
}

// --- pidfd_spawn ---------------------------------------------------------------

#ifdef VAXO_HAVE_PIDFD_SPAWN

// A posix_spawn attribute or file-action object, destroyed on every path;
// `step` keeps the first failure of the calls that fill it.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() : error_(Init(&object_)), initialised_(error_ == 0) {}
  ~SpawnObject() {
    if (initialised_) Destroy(&object_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;

  void step(int rc) {
    if (error_ == 0) error_ = rc;
  }
  int error() const { return error_; }
  T* get() { return &object_; }

 private:
  T object_;
  int error_;
  bool initialised_;
};
using SpawnAttributes = SpawnObject<posix_spawnattr_t, ::posix_spawnattr_init, ::posix_spawnattr_destroy>;
using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, ::posix_spawn_file_actions_init, ::posix_spawn_file_actions_destroy>;

// sigfillset leaves out the real-time signals glibc keeps for itself (32 and
// 33), which posix_spawn would then leave ignored past exec; set their bits by
// hand. (Bit n-1 of the set stands for signal n.)
void add_reserved_signals(sigset_t& set) {
  constexpr std::size_t kBits = 8 * sizeof set.__val[0];
  for (int sig = 32; sig < SIGRTMIN; ++sig) set.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
}

Result<LaunchedChild, int> launch_with_pidfd_spawn(const ChildLaunch& launch) {
  using R = Result<LaunchedChild, int>;
  CStrings argv(launch.argv);
  CStrings envp(launch.env);

  SpawnAttributes attr;
  sigset_t all, none;
  sigfillset(&all);
  add_reserved_signals(all);
  sigemptyset(&none);
  short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.cgroup_fd >= 0) {
    flags |= POSIX_SPAWN_SETCGROUP;
    attr.step(::posix_spawnattr_setcgroup_np(attr.get(), launch.cgroup_fd));
  }
  attr.step(::posix_spawnattr_setflags(attr.get(), flags));
  attr.step(::posix_spawnattr_setsigdefault(attr.get(), &all));
  attr.step(::posix_spawnattr_setsigmask(attr.get(), &none));
  if (attr.error() != 0) return R::failure(attr.error());

  // In order, after setsid: the standard three, every other descriptor
  // closed, then the working folder.
  SpawnFileActions files;
  for (int target = 0; target < 3; ++target) {
    const ChildStdio& s = launch.stdio[static_cast<std::size_t>(target)];
    files.step(s.kind == ChildStdio::Kind::Open
                   ? ::posix_spawn_file_actions_addopen(files.get(), target, s.path.c_str(), s.flags, 0)
                   : ::posix_spawn_file_actions_adddup2(files.get(), s.fd, target));
  }
  files.step(::posix_spawn_file_actions_addclosefrom_np(files.get(), 3));
  if (launch.cwd) files.step(::posix_spawn_file_actions_addchdir_np(files.get(), launch.cwd->c_str()));
  if (files.error() != 0) return R::failure(files.error());

  int pidfd = -1;
  const int rc = ::pidfd_spawn(&pidfd, launch.program.c_str(), files.get(), attr.get(), argv.ptrs.data(),
                               envp.ptrs.data());
  if (rc != 0) return R::failure(rc);
  UniqueFd fd(pidfd);
  const pid_t pid = ::pidfd_getpid(fd.get());
  if (pid < 0) return R::failure(errno);
  return LaunchedChild{pid, std::move(fd)};
}

#endif  // VAXO_HAVE_PIDFD_SPAWN

}  // namespace

Result<LaunchedChild, int> launch_child(const ChildLaunch& launch, ChildStart how) {
  // posix_spawn cannot set a limit in the child; the vfork-style child can.
  const std::optional<rlimit> limit = child_descriptor_limit();
#ifdef VAXO_HAVE_PIDFD_SPAWN
  if (how == ChildStart::Default && !limit) {
    Result<LaunchedChild, int> child = launch_with_pidfd_spawn(launch);
    // A kernel without clone3 or its cgroup flag: the vfork-style child still works.
    if (child || (child.error() != ENOSYS && child.error() != EOPNOTSUPP)) return child;
  }
#else
  (void)how;
#endif
  return launch_vfork_child(launch, limit);
}

bool launch_uses_pidfd_spawn() {
#ifdef VAXO_HAVE_PIDFD_SPAWN
  return true;
#else
  return false;
#endif
}

UniqueFd open_pidfd(pid_t pid) {
  // pidfds are close-on-exec from creation.
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)));
}

bool kill_by_pidfd(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u) == 0; }

// --- Helper runs -----------------------------------------------------------------

namespace {

// A name with a "/" is run as it is (never through a shell, whatever the file
// holds); a bare name is looked up on PATH as execvp does: the first
// executable regular file. Empty: not found.
std::string find_helper(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "/bin:/usr/bin";
  for (std::size_t start = 0;;) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

int reap_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

extern "C" char** environ;

std::vector<std::string> environment_of_helpers() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Starts `argv` and waits within `limit`; with `output`, the helper's stdout
// is collected into it (at most `max_output` bytes).
Result<int> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::string* output,
                         std::size_t max_output) {
  if (argv.empty()) return err("no program to run");
  const std::string& program = argv.front();
  const std::string resolved = find_helper(program);
  if (resolved.empty()) return err(program + " was not found");

  UniqueFd read_end, write_end;
  if (output) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err("cannot start " + program + ": " + last_os_error_text());
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
  }
  ChildLaunch launch;
  launch.program = resolved;
  launch.argv = argv;
  launch.env = environment_of_helpers();
  launch.stdio = {ChildStdio::open("/dev/null", O_RDONLY),
                  output ? ChildStdio::dup(write_end.get()) : ChildStdio::open("/dev/null", O_WRONLY),
                  ChildStdio::dup(STDERR_FILENO)};
  Result<LaunchedChild, int> child = launch_child(launch);
  write_end.reset();
  if (!child && child.error() == ENOENT) return err(program + " was not found");
  if (!child) return err("cannot start " + program + ": " + os_error_text(child.error()));

  // Not reaped until below, so the pid names our child whenever it is signalled.
  const pid_t pid = child->pid;
  const UniqueFd& pidfd = child->pidfd;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool finished = false;
  bool too_much = false;
  while (!finished || read_end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p[2] = {{finished ? -1 : pidfd.get(), POLLIN, 0}, {read_end ? read_end.get() : -1, POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(left.count()) + 1);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (p[0].revents) finished = true;
    if (p[1].revents) {
      char buf[4096];
      ssize_t got = ::read(read_end.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        read_end.reset();
      } else if (output->size() + static_cast<std::size_t>(got) > max_output) {
        too_much = true;
        break;
      } else {
        output->append(buf, static_cast<std::size_t>(got));
      }
    }
  }
  if (!finished || too_much) {
    kill_by_pidfd(pidfd.get());
    reap_status(pid);
    return err(program + (too_much ? " printed too much" : " did not finish in time"));
  }
  int status = reap_status(pid);
  if (WIFSIGNALED(status)) return err(program + " was ended by signal " + std::to_string(WTERMSIG(status)));
  return WEXITSTATUS(status);
}

}  // namespace

Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  return run_and_wait(argv, limit, nullptr, 0);
}

Result<ProgramOutput> run_program_output(const std::vector<std::string>& argv, std::chrono::milliseconds limit,
                                         std::size_t max_output) {
  ProgramOutput out;
  auto status = run_and_wait(argv, limit, &out.stdout_text, max_output);
  if (!status) return err(status.error());
  out.status = *status;
  return out;
}

}  // namespace vaxo
