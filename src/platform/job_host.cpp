/*
 * Chooses once per process how jobs are tracked and keeps the resulting host behind a mutex.
 * Opening tries the process's own cgroup, then a delegated systemd scope, and otherwise becomes a
 * subreaper with a background collector. In that fallback, leaders and adopted children share one
 * lock: leaders are left to their jobs, while adopted ones are waited for here.
 */
#include "platform/job_host.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <system_error>
#include <thread>

#include "platform/proc_table.hpp"
#include "platform/systemd_scope.hpp"
#include "support/logger.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

namespace {

constexpr auto kCollectEvery = std::chrono::seconds(1);

Result<std::shared_ptr<JobGroupRoot>> own_group_root() {
  const auto folder = process_cgroup_folder();
  if (!folder) return err("no cgroup v2 hierarchy holds this process");
  return JobGroupRoot::open(*folder);
}

// Guards both globals below. The options count only until the host exists.
std::mutex g_host_mutex;
std::shared_ptr<JobHost> g_host;
std::optional<JobHostOptions> g_host_options;

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<JobHost> JobHost::open(const JobHostOptions& options) {
  std::shared_ptr<JobHost> host(new JobHost());
  std::string why;
  if (options.force_fallback) {
    why = "the fallback was asked for";
  } else {
    auto root = own_group_root();
    if (!root && options.ask_systemd) {
      // A desktop session: the user's manager delegates a scope of our own.
      const Status scope = start_delegated_scope(DelegatedScopeRequest{
          options.systemd_bus_address,
          fmt::format("vaxo-security-desktop-{}.scope", ::getpid()), ::getpid(), options.systemd_timeout});
      if (scope) {
        // The scope now holds this process, so its cgroup folder is looked up afresh. If that
        // fails as well, `why` is still empty and takes the new error further down.
        root = own_group_root();
      } else {
        why = fmt::format("own cgroup: {}; systemd scope: {}", root.error(), scope.error());
      }
    }
    if (root) {
      host->groups_ = std::move(*root);
      return host;
    }
    if (why.empty()) why = root.error();
  }
  const bool subreaper = FallbackChildren::instance().become_subreaper();
  log::warn(kLogTarget,
            "process jobs: no writable cgroup ({}); commands are tracked by session, parentage and an environment "
            "token{}",
            why, subreaper ? " with the program as their subreaper" : "");
  return host;
}

JobHost::~JobHost() = default;

void JobHost::remove_empty_groups() {
  if (groups_) groups_->remove_empty_groups();
}

std::string JobHost::new_token() {
  unsigned char bytes[12];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The token is the pid, a dash and 24 hex digits from 12 bytes, so pid 4242 gives "4242-" and
  // the digits.
  std::string token = fmt::format("{}-", ::getpid());
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// ---------------------------------------------------------------------------

FallbackChildren& FallbackChildren::instance() {
  static FallbackChildren* children = new FallbackChildren();  // never destroyed: its thread may outlive main
  return *children;
}

bool FallbackChildren::become_subreaper() {
  std::lock_guard lock(mutex_);
  if (!subreaper_) subreaper_ = ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0;
  // Tested apart from the prctl result, so a later call tries the thread again if it could not be
  // started, and a running one is not started twice.
  if (subreaper_ && !collector_started_) {
    try {
      std::thread([this] { collector_loop(); }).detach();
      collector_started_ = true;
    } catch (const std::system_error&) {
      log::warn(kLogTarget, "process jobs: orphans of commands will not be collected");
    }
  }
  return subreaper_;
}

// Takes no lock: the caller already holds the one from lock(), and locking this non-recursive
// mutex again would deadlock.
void FallbackChildren::add_leader(pid_t pid) { leaders_.insert(pid); }

void FallbackChildren::remove_leader(pid_t pid) {
  std::lock_guard lock(mutex_);
  leaders_.erase(pid);
}

bool FallbackChildren::is_leader(pid_t pid) {
  std::lock_guard lock(mutex_);
  return leaders_.count(pid) != 0;
}

void FallbackChildren::adopt(pid_t pid, unsigned long long start_time) {
  std::lock_guard lock(mutex_);
  // A leader is refused because its job waits for it; collecting it here would take away its exit
  // status.
  if (!leaders_.count(pid)) adopted_[pid] = start_time;
}

void FallbackChildren::collect() {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return;
  const auto entries = scan_processes(proc.get());
  if (!entries) return;
  const pid_t self = ::getpid();
  for (const ProcEntry& e : *entries) {
    if (e.ppid != self) continue;
    // Whoever starts a leader holds this lock until it is registered, so a child seen in the scan
    // is already in `leaders_` by the time the lock is gained here.
    std::lock_guard lock(mutex_);
    if (leaders_.count(e.pid)) continue;  // its job waits for it
    const auto known = adopted_.find(e.pid);
    if (e.alive()) {
      // An orphan that came to us: ours to collect only when a job's token says so.
      if (known == adopted_.end() &&
          read_process_env(proc.get(), e.pid, kJobTokenVariable).kind == EnvLookup::Kind::Found) {
        adopted_[e.pid] = e.start_time;
      }
    } else if (known != adopted_.end() && known->second == e.start_time) {
      siginfo_t info{};
      // Waits on this pid alone and without blocking; only an interrupted call is repeated.
      while (::waitid(P_PID, static_cast<id_t>(e.pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
      }
      adopted_.erase(known);
    }
  }
  // Forget adopted pids that are no longer there.
  std::lock_guard lock(mutex_);
  std::erase_if(adopted_, [&](const auto& a) {
    return std::none_of(entries->begin(), entries->end(), [&](const ProcEntry& e) { return e.pid == a.first; });
  });
}

void FallbackChildren::collector_loop() {
  for (;;) {
    std::this_thread::sleep_for(kCollectEvery);
    collect();
  }
}

// ---------------------------------------------------------------------------

std::shared_ptr<JobHost> process_job_host_ref() {
  std::lock_guard lock(g_host_mutex);
  // The host is opened with the mutex held, so callers arriving together wait and get the same
  // one. With systemd asked, that wait can last as long as its timeout.
  if (!g_host) g_host = JobHost::open(g_host_options.value_or(JobHostOptions{}));
  return g_host;
}

// The reference outlives the temporary pointer because g_host keeps its own share and is not reset
// here.
JobHost& process_job_host() { return *process_job_host_ref(); }

void start_process_jobs(const JobHostOptions& options) {
  {
    // The inner block releases the mutex before process_job_host_ref takes it again. Options that
    // arrive after the host was opened are ignored.
    std::lock_guard lock(g_host_mutex);
    if (!g_host) g_host_options = options;
  }
  process_job_host_ref();
}

void remove_empty_job_groups() {
  std::shared_ptr<JobHost> host;
  {
    std::lock_guard lock(g_host_mutex);
    // Copied under the lock so the removal runs without it. No host is opened here, so a program
    // that never used jobs does nothing at exit.
    host = g_host;
  }
  if (host) host->remove_empty_groups();
}

}  // namespace vaxo
