/*
 * Settles once where jobs are kept and holds the answer as one shared object. JobHost::open tries
 * the program's own cgroup, then a systemd scope, and otherwise leaves groups_ empty, which the
 * later calls read as fallback mode. In that mode link() starts the job host process when first
 * asked and replaces it once it is lost. The process-wide functions at the end open the host on
 * first use, under g_host_mutex, with whatever options were stored before that.
 */
#include "platform/process_jobs/job_host.hpp"

#include <errno.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include <mutex>

#include "platform/process_jobs/systemd_scope.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

// Looks the folder up afresh at each call: open() calls this again after a scope was started, when
// the process sits in another cgroup than before.
Result<std::shared_ptr<JobGroupRoot>> own_group_root() {
  const auto folder = process_cgroup_folder();
  if (!folder) return err("no cgroup v2 hierarchy holds this process");
  return JobGroupRoot::open(*folder);
}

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
        // If this second look fails too, `why` is still empty and the warning below takes the new
        // error from `root`.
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
  // The host starts with the first job: until then it would only cost the
  // start-up a second image of the program and its memory.
  log::warn(kLogTarget,
            "process jobs: no writable cgroup ({}); from the first command on, a job host process starts each "
            "command under a reaper of its own, the subreaper of everything the command leaves",
            why);
  return host;
}

JobHost::~JobHost() = default;

// The lock is held across JobHostLink::start, so two jobs starting at once cannot each start a
// host.
std::shared_ptr<JobHostLink> JobHost::link() {
  std::lock_guard lock(link_mutex_);
  if (groups_) return nullptr;
  if (!host_tried_) {
    // The first job: a host that cannot be started is not tried again, and
    // the jobs are the program's own children.
    host_tried_ = true;
    Result<std::shared_ptr<JobHostLink>> first = JobHostLink::start();
    if (first) {
      link_ = std::move(*first);
      log::info(kLogTarget, "process jobs: job host process {} started", link_->host_pid());
    } else {
      log::warn(kLogTarget, "process jobs: no job host: {}", first.error());
    }
  } else if (link_ && link_->lost()) {
    // If no new host starts, link_ keeps the ended one, which is returned, and the next call tries
    // again. This differs from a failed first start, which leaves link_ null for good.
    Result<std::shared_ptr<JobHostLink>> fresh = JobHostLink::start();
    if (fresh) {
      link_ = std::move(*fresh);
    } else {
      log::warn(kLogTarget, "process jobs: no new job host: {}", fresh.error());
    }
  }
  return link_;
}

void JobHost::remove_empty_groups() {
  if (groups_) groups_->remove_empty_groups();
}

// A token is the pid, a dash and 24 hex digits from 12 random bytes, so pid 4321 gives "4321-" and
// 24 digits.
std::string JobHost::new_token() {
  unsigned char bytes[12];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // Asks just for the bytes still lacking, since a call may deliver fewer than requested.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string token = fmt::format("{}-", ::getpid());
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

// ---------------------------------------------------------------------------

std::shared_ptr<JobHost> process_job_host_ref() {
  // Held while the host opens: a second caller waits, possibly for the whole systemd timeout, and
  // then gets the same host.
  std::lock_guard lock(g_host_mutex);
  if (!g_host) g_host = JobHost::open(g_host_options.value_or(JobHostOptions{}));
  return g_host;
}

// The reference outlives the temporary pointer because g_host keeps its share and is not reset
// once set.
JobHost& process_job_host() { return *process_job_host_ref(); }

void start_process_jobs(const JobHostOptions& options) {
  {
    // Options that come after the host was opened are ignored. The inner block must end before
    // process_job_host_ref, which locks the same non-recursive mutex.
    std::lock_guard lock(g_host_mutex);
    if (!g_host) g_host_options = options;
  }
  process_job_host_ref();
}

void remove_empty_job_groups() {
  std::shared_ptr<JobHost> host;
  {
    std::lock_guard lock(g_host_mutex);
    // Copied under the lock and used outside it, so the cgroup work holds up no other caller. With
    // no host opened yet nothing is done, and none is opened for it.
    host = g_host;
  }
  if (host) host->remove_empty_groups();
}

}  // namespace vaxo
