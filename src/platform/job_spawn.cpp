#include "platform/job_spawn.hpp"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#if !defined(__x86_64__)
#error "the clone3 start of children is written for x86_64"
#endif

namespace vaxo {

namespace {

// The kernel's struct clone_args (clone3), spelled out so no kernel header
// has to share a translation unit with glibc's <sched.h>.
struct CloneArgs {
  std::uint64_t flags;
  std::uint64_t pidfd;
  std::uint64_t child_tid;
  std::uint64_t parent_tid;
  std::uint64_t exit_signal;
  std::uint64_t stack;
  std::uint64_t stack_size;
  std::uint64_t tls;
  std::uint64_t set_tid;
  std::uint64_t set_tid_size;
  std::uint64_t cgroup;
};

constexpr std::uint64_t kCloneVm = 0x00000100;
constexpr std::uint64_t kCloneVfork = 0x00004000;
constexpr std::uint64_t kClonePidfd = 0x00001000;
constexpr std::uint64_t kCloneIntoCgroup = 0x200000000ULL;
constexpr std::size_t kChildStack = 64 * 1024;
constexpr int kKernelSigsetBytes = 8;  // the kernel's sigset_t: 64 signals

// What the child reads: prepared by the parent, which is suspended until the
// child has exec'd or exited (CLONE_VFORK), so nothing here changes meanwhile.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // or null
  const ChildStdio* stdio;
  int error;  // written by the child when a step fails
};

// The kernel's struct sigaction for rt_sigaction with SIG_DFL.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  std::uint64_t mask;
};

// Raw system calls only: the child shares the parent's memory and runs on a
// stack of its own, so it must not touch libc state (locks, errno is fine: it
// is the suspended calling thread's).
__attribute__((no_sanitize("address", "undefined"))) long raw(long n, long a = 0, long b = 0, long c = 0,
                                                              long d = 0) {
  long r;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}

__attribute__((no_sanitize("address", "undefined"), noreturn)) void child_fail(ChildPlan* plan, long r) {
  plan->error = static_cast<int>(-r);
  raw(SYS_exit_group, 127);
  __builtin_unreachable();
}

__attribute__((no_sanitize("address", "undefined"))) int child_main(void* arg) {
  ChildPlan* plan = static_cast<ChildPlan*>(arg);
  long r = raw(SYS_setsid);
  if (r < 0) child_fail(plan, r);

  // Every signal at its default (handlers of the parent must never run here,
  // and an ignored signal would stay ignored past exec).
  KernelSigaction dfl{SIG_DFL, 0, nullptr, 0};
  for (long sig = 1; sig <= 64; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, kKernelSigsetBytes);
  }

  for (int target = 0; target < 3; ++target) {
    const ChildStdio& s = plan->stdio[target];
    long fd;
    if (s.kind == ChildStdio::Kind::Open) {
      fd = raw(SYS_openat, AT_FDCWD, reinterpret_cast<long>(s.path.c_str()), s.flags);
      if (fd < 0) child_fail(plan, fd);
    } else {
      fd = s.fd;
    }
    if (fd != target) {
      r = raw(SYS_dup3, fd, target, 0);
      if (r < 0) child_fail(plan, r);
      if (s.kind == ChildStdio::Kind::Open) raw(SYS_close, fd);
    } else if (s.kind == ChildStdio::Kind::Dup) {
      // dup3 onto itself is refused; clear close-on-exec instead.
      raw(SYS_fcntl, fd, F_SETFD, 0);
    }
  }
  // Nothing else of the program's reaches the command.
  r = raw(SYS_close_range, 3, ~0U, 0);
  if (r == -ENOSYS) {
    for (long fd = 3; fd < 4096; ++fd) raw(SYS_close, fd);
  }
  if (plan->cwd) {
    r = raw(SYS_chdir, reinterpret_cast<long>(plan->cwd));
    if (r < 0) child_fail(plan, r);
  }
  std::uint64_t none = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, kKernelSigsetBytes);
  r = raw(SYS_execve, reinterpret_cast<long>(plan->program), reinterpret_cast<long>(plan->argv),
          reinterpret_cast<long>(plan->envp));
  child_fail(plan, r);
}

// clone3, and in the child: child_main(arg) on the new stack, then exit. The
// child never returns into the caller's frames, which it shares memory with.
__attribute__((no_sanitize("address", "undefined"))) long clone3_run(CloneArgs* args, int (*fn)(void*), void* arg) {
  long ret;
  register long r12 asm("r12") = reinterpret_cast<long>(fn);
  register long r13 asm("r13") = reinterpret_cast<long>(arg);
  asm volatile(
      "syscall\n\t"
      "test %%rax, %%rax\n\t"
      "jnz 1f\n\t"
      "xor %%ebp, %%ebp\n\t"
      "mov %%r13, %%rdi\n\t"
      "call *%%r12\n\t"
      "mov %%eax, %%edi\n\t"
      "mov %[exit], %%eax\n\t"
      "syscall\n\t"
      "hlt\n\t"
      "1:\n\t"
      : "=a"(ret)
      : "a"(static_cast<long>(SYS_clone3)), "D"(args), "S"(sizeof(CloneArgs)), "r"(r12), "r"(r13),
        [exit] "i"(SYS_exit_group)
      : "rcx", "r11", "memory");
  return ret;
}

struct CStrings {
  explicit CStrings(const std::vector<std::string>& strings) {
    ptrs.reserve(strings.size() + 1);
    for (const std::string& s : strings) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

class ChildStack {
 public:
  ChildStack() {
    void* p = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : p;
  }
  ~ChildStack() {
    if (base_) ::munmap(base_, kChildStack);
  }
  void* base() const { return base_; }

 private:
  void* base_;
};

}  // namespace

Result<LaunchedChild, int> launch_child(const ChildLaunch& launch) {
  using R = Result<LaunchedChild, int>;
  CStrings argv(launch.argv);
  CStrings envp(launch.env);
  ChildPlan plan{launch.program.c_str(), argv.ptrs.data(), envp.ptrs.data(),
                 launch.cwd ? launch.cwd->c_str() : nullptr, launch.stdio.data(), 0};
  ChildStack stack;
  if (!stack.base()) return R::failure(errno);

  int pidfd = -1;
  CloneArgs args{};
  args.flags = kCloneVm | kCloneVfork | kClonePidfd | (launch.cgroup_fd >= 0 ? kCloneIntoCgroup : 0);
  args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
  args.exit_signal = SIGCHLD;
  args.stack = reinterpret_cast<std::uint64_t>(stack.base());
  args.stack_size = kChildStack;
  args.cgroup = launch.cgroup_fd >= 0 ? static_cast<std::uint64_t>(launch.cgroup_fd) : 0;

  // No handler of ours may run in the child before it has reset them: block
  // everything (glibc's own signals too) around the clone.
  std::uint64_t all = ~0ULL, old = 0;
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), reinterpret_cast<long>(&old),
      kKernelSigsetBytes);
  const long pid = clone3_run(&args, child_main, &plan);
  raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&old), 0, kKernelSigsetBytes);

  if (pid < 0) return R::failure(static_cast<int>(-pid));
  UniqueFd fd(pidfd);
  if (plan.error != 0) {
    // The child failed before or at exec and has exited: collect it.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
    }
    return R::failure(plan.error);
  }
  return LaunchedChild{static_cast<pid_t>(pid), std::move(fd)};
}

}  // namespace vaxo
