#include "platform/process_jobs/job_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <map>

#include "platform/process_jobs/child_launch.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

bool kill_listed_process(int proc_dir, const ProcEntry& e) {
  UniqueFd fd = open_pidfd(e.pid);
  if (!fd) return false;  // gone already
  const auto now = read_proc_entry(proc_dir, e.pid);
  if (!now || now->start_time != e.start_time) return false;
  return kill_by_pidfd(fd.get());
}

namespace {

// Every live process below one of `roots`, outside the subtrees of the
// roots' children named in `spared`.
std::optional<std::size_t> kill_below(const std::set<pid_t>& roots, const std::set<pid_t>& spared) {
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  const auto entries = scan_processes(proc.get());
  if (!entries) return std::nullopt;
  std::map<pid_t, const ProcEntry*> by_pid;
  for (const ProcEntry& e : *entries) by_pid.emplace(e.pid, &e);

  // Whether each process lies below a root (outside the spared subtrees),
  // following parents up. A parent never started after its child: an entry
  // that did names a later process with a reused pid, and the chain ends there.
  enum class Below { Unknown, Yes, No };
  std::map<pid_t, Below> known;
  const auto below = [&](const ProcEntry& start) {
    std::vector<pid_t> chain;
    const ProcEntry* e = &start;
    Below answer = Below::No;
    for (;;) {
      const auto k = known.find(e->pid);
      if (k != known.end()) {
        answer = k->second;
        break;
      }
      chain.push_back(e->pid);
      if (chain.size() > by_pid.size()) break;
      if (roots.count(e->ppid)) {
        answer = spared.count(e->pid) ? Below::No : Below::Yes;
        break;
      }
      const auto parent = by_pid.find(e->ppid);
      if (e->ppid <= 1 || parent == by_pid.end() || parent->second->start_time > e->start_time) break;
      e = parent->second;
    }
    for (pid_t p : chain) known[p] = answer;
    return answer == Below::Yes;
  };

  std::size_t signalled = 0;
  for (const ProcEntry& e : *entries) {
    if (roots.count(e.pid) || !e.alive() || !below(e)) continue;
    if (kill_listed_process(proc.get(), e)) ++signalled;
  }
  return signalled;
}

}  // namespace

std::optional<std::size_t> kill_subtree_round(pid_t root, const std::set<pid_t>& spared) {
  return kill_below({root}, spared);
}

std::optional<std::size_t> kill_subtrees_round(const std::set<pid_t>& roots) { return kill_below(roots, {}); }

}  // namespace vaxo
