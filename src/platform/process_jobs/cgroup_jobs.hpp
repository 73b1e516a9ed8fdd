#pragma once
// Jobs as cgroup v2 groups.
//
// The program keeps its jobs in a child group `vaxo-jobs` of a group it may
// write to (its own, when that is writable or has been delegated to it), with
// one leaf group per job. A child starts inside its leaf (see child_launch.hpp),
// so everything it ever forks is a member, whatever session or parent it ends
// up with. Stopping a job freezes the leaf (nothing in it can fork any more),
// kills it (cgroup.kill, or every pid in cgroup.procs on kernels without it)
// and is confirmed once cgroup.events says "populated 0"; a change of that file
// wakes a poll() on its descriptor with POLLPRI.
//
// A job's leaf never holds anything of another job. When a job ends, its
// leaf is checked: empty (cgroup.events "populated 0"), not frozen, with no
// groups below it, and never stopped by the program. Such a leaf is kept for
// the next job (a few at most), which checks it again as it takes it, so
// starting and ending a job normally makes and removes no folder at all. Any
// other leaf is removed by a helper thread as soon as it is empty, and that
// thread also makes a leaf ahead of time when none is kept, so neither costs
// a command's start or end. A job whose command ended by itself may leave
// processes running in its leaf: they are never killed for it; the leaf is
// watched and removed once it empties. At exit every empty leaf of this
// program goes (the kept ones too), and `vaxo-jobs` too when nothing is left
// in it.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

inline constexpr std::string_view kJobGroupsFolder = "vaxo-jobs";

// The cgroup v2 mount: where it is mounted, and which group of the hierarchy
// (as /proc/<pid>/cgroup names them) is its root.
struct Cgroup2Mount {
  std::string mount_point;
  std::string root;
};

// From the text of /proc/self/mountinfo: the first cgroup2 mount.
std::optional<Cgroup2Mount> find_cgroup2_mount(std::string_view mountinfo);
// From the text of /proc/<pid>/cgroup: the v2 group ("0::PATH").
std::optional<std::string> cgroup2_group_of(std::string_view proc_cgroup);
// The folder of `group` under `mount`; none when the group lies outside it.
std::optional<std::string> cgroup_folder(const Cgroup2Mount& mount, const std::string& group);
// The folder of the v2 group of process `pid` (0: this process).
std::optional<std::string> process_cgroup_folder(pid_t pid = 0);

class JobGroupRoot;

// One job's leaf group. Destroying it removes the folder when it is empty, or
// hands it to the root's watcher, which removes it once it is.
class JobGroup {
 public:
  JobGroup(JobGroup&&) noexcept = default;
  JobGroup& operator=(JobGroup&&) = delete;
  JobGroup(const JobGroup&) = delete;
  ~JobGroup();

  const std::string& path() const { return path_; }
  // For CLONE_INTO_CGROUP.
  int dir_fd() const { return dir_.get(); }
  // Becomes ready for POLLPRI when cgroup.events changes.
  int events_fd() const { return events_.get(); }

  // Whether a live process is in the group; none when cgroup.events cannot be read.
  std::optional<bool> populated() const;
  // Freezes the group, then kills every process in it. Error: the OS text of
  // the step that failed (nothing could be killed).
  Status freeze_and_kill();
  // The pids in cgroup.procs (live members; zombies are not listed).
  std::vector<pid_t> members() const;

 private:
  friend class JobGroupRoot;
  JobGroup(std::shared_ptr<JobGroupRoot> root, std::string name, std::string path, UniqueFd dir, UniqueFd events,
           UniqueFd stat)
      : root_(std::move(root)), name_(std::move(name)), path_(std::move(path)), dir_(std::move(dir)),
        events_(std::move(events)), stat_(std::move(stat)) {}
  std::shared_ptr<JobGroupRoot> root_;
  std::string name_;
  std::string path_;
  UniqueFd dir_;
  UniqueFd events_;
  UniqueFd stat_;         // cgroup.stat: groups made below the leaf
  bool stopped_ = false;  // freeze_and_kill ran: the leaf is never handed to another job
};

// The `vaxo-jobs` group and the leaves this program made in it.
class JobGroupRoot : public std::enable_shared_from_this<JobGroupRoot> {
 public:
  // Makes (or reuses) `vaxo-jobs` under `parent_folder`, a cgroup v2 folder.
  // Error when it cannot be made or written. Empty leaves that belonged to
  // programs no longer running are removed.
  static Result<std::shared_ptr<JobGroupRoot>> open(const std::string& parent_folder);
  ~JobGroupRoot();

  const std::string& path() const { return path_; }

  // A new, empty leaf for one job.
  Result<JobGroup> create_leaf();

  // Removes every empty leaf of this program and, when nothing is left in it,
  // `vaxo-jobs` itself. Leaves still holding processes stay.
  void remove_empty_groups();

  // Leaves of this program that still exist, those kept for the next jobs
  // excepted: the leaves of running jobs and of those whose processes have
  // not all ended yet (tests).
  std::vector<std::string> leaves() const;

  // How many empty leaves are kept for the next jobs at most.
  static constexpr std::size_t kMaxSpareLeaves = 4;

 private:
  friend class JobGroup;
  explicit JobGroupRoot(std::string path) : path_(std::move(path)) {}
  struct Leaf {
    std::string name;
    UniqueFd dir;
    UniqueFd events;
    UniqueFd stat;
  };
  Result<Leaf> make_leaf();
  std::optional<Leaf> take_spare();
  void release_leaf(JobGroup& group);
  void start_housekeeper();  // with mutex_ held
  static void housekeeper_loop(std::weak_ptr<JobGroupRoot> weak);
  bool housekeeping_pass();
  bool remove_leaf(const std::string& name);

  std::string path_;
  mutable std::mutex mutex_;
  std::set<std::string> leaves_;  // made by this program, not yet removed
  // Empty leaves ready for the next jobs: kept from ended jobs, or made ahead.
  std::vector<Leaf> spares_;
  // The housekeeper keeps making and removing leaves off the spawn path: it
  // makes a leaf ahead of time when none is kept, removes the leaves that
  // cannot be kept, and watches those still holding processes until they empty.
  bool want_spare_ = false;
  std::vector<Leaf> released_;
  std::vector<Leaf> watched_;
  UniqueFd wake_;  // eventfd: work for the housekeeper
  bool housekeeper_started_ = false;
};

}  // namespace vaxo
