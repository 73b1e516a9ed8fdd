#include "platform/process_jobs/cgroup_jobs.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/process_jobs/child_launch.hpp"
#include "support/logger.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

constexpr std::string_view kLeafPrefix = "job-";

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads a small file through an open descriptor, from its start.
std::optional<std::string> read_fd(int fd) {
  char buf[512];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf - 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

bool write_text_at(int dir_fd, const char* file, std::string_view text) {
  UniqueFd fd(::openat(dir_fd, file, O_WRONLY | O_CLOEXEC));
  if (!fd) return false;
  ssize_t n;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(text.size());
}

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string unescape_mountinfo(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      auto [p, ec] = std::from_chars(field.data() + i + 1, field.data() + i + 4, value, 8);
      if (ec == std::errc() && p == field.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find(' ');
    out.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  return out;
}

// The number after "NAME " at the start of a line of a cgroup key-value file.
std::optional<long> cgroup_field(std::string_view text, std::string_view name) {
  for (std::size_t at = 0; at < text.size();) {
    const auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ' ') continue;
    line.remove_prefix(name.size() + 1);
    long value = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (ec != std::errc() || p != line.data() + line.size()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Whether a leaf may start another job: nothing alive in it or below it, not
// frozen, and no group below it (which could hold controllers or processes).
// Anything unreadable counts against it.
bool leaf_reusable(int events_fd, int stat_fd) {
  const auto events = read_fd(events_fd);
  const auto stat = read_fd(stat_fd);
  if (!events || !stat) return false;
  // "frozen" is missing only on kernels without the freezer, where nothing freezes.
  const std::optional<long> frozen = cgroup_field(*events, "frozen");
  return cgroup_field(*events, "populated") == 0L && (!frozen || *frozen == 0) &&
         cgroup_field(*stat, "nr_descendants") == 0L && cgroup_field(*stat, "nr_dying_descendants") == 0L;
}

// "job-<pid>-<n>": the pid of the program that made the leaf.
std::optional<pid_t> leaf_owner(std::string_view name) {
  if (name.substr(0, kLeafPrefix.size()) != kLeafPrefix) return std::nullopt;
  name.remove_prefix(kLeafPrefix.size());
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || p == name.data() + name.size() || *p != '-') return std::nullopt;
  return pid;
}

}  // namespace

// ---------------------------------------------------------------------------
// Finding the hierarchy

std::optional<Cgroup2Mount> find_cgroup2_mount(std::string_view mountinfo) {
  while (!mountinfo.empty()) {
    const auto nl = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, nl);
    mountinfo.remove_prefix(nl == std::string_view::npos ? mountinfo.size() : nl + 1);
    // id parent major:minor root mount-point options [optional...] - fstype source super-options
    const std::vector<std::string_view> f = split_spaces(line);
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 1 >= f.size() || f[dash + 1] != "cgroup2") continue;
    return Cgroup2Mount{unescape_mountinfo(f[4]), unescape_mountinfo(f[3])};
  }
  return std::nullopt;
}

std::optional<std::string> cgroup2_group_of(std::string_view proc_cgroup) {
  while (!proc_cgroup.empty()) {
    const auto nl = proc_cgroup.find('\n');
    const std::string_view line = proc_cgroup.substr(0, nl);
    proc_cgroup.remove_prefix(nl == std::string_view::npos ? proc_cgroup.size() : nl + 1);
    if (line.substr(0, 3) == "0::") return std::string(line.substr(3));
  }
  return std::nullopt;
}

std::optional<std::string> cgroup_folder(const Cgroup2Mount& mount, const std::string& group) {
  if (group.empty() || group[0] != '/' || group.find("/..") != std::string::npos) return std::nullopt;
  std::string rest;
  if (mount.root == "/") {
    rest = group;
  } else if (group == mount.root) {
    rest = "/";
  } else if (group.compare(0, mount.root.size(), mount.root) == 0 && group[mount.root.size()] == '/') {
    rest = group.substr(mount.root.size());
  } else {
    return std::nullopt;
  }
  if (rest == "/") return mount.mount_point;
  return (mount.mount_point == "/" ? std::string() : mount.mount_point) + rest;
}

std::optional<std::string> process_cgroup_folder(pid_t pid) {
  const std::string proc = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  const auto mount = find_cgroup2_mount(read_text(proc + "/mountinfo"));
  if (!mount) return std::nullopt;
  const auto group = cgroup2_group_of(read_text(proc + "/cgroup"));
  if (!group) return std::nullopt;
  return cgroup_folder(*mount, *group);
}

// ---------------------------------------------------------------------------
// One leaf

JobGroup::~JobGroup() {
  if (root_) root_->release_leaf(*this);
}

std::optional<bool> JobGroup::populated() const {
  const auto text = read_fd(events_.get());
  if (!text) return std::nullopt;
  const auto at = text->find("populated ");
  if (at == std::string::npos || at + 10 >= text->size()) return std::nullopt;
  return (*text)[at + 10] != '0';
}

std::vector<pid_t> JobGroup::members() const {
  std::vector<pid_t> pids;
  std::istringstream in(read_text(path_ + "/cgroup.procs"));
  long long pid;
  while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

Status JobGroup::freeze_and_kill() {
  stopped_ = true;
  // Frozen first: nothing in the group forks or moves while it is killed.
  const bool frozen = write_text_at(dir_.get(), "cgroup.freeze", "1");
  if (write_text_at(dir_.get(), "cgroup.kill", "1")) return {};
  const int kill_error = errno;
  if (kill_error != ENOENT) return err(os_error_text(kill_error));
  if (!frozen) return err(last_os_error_text());
  // A kernel without cgroup.kill: every member, by pidfd, while none can fork.
  for (pid_t pid : members()) {
    UniqueFd fd = open_pidfd(pid);
    if (fd) kill_by_pidfd(fd.get());
  }
  return {};
}

// ---------------------------------------------------------------------------
// The root

Result<std::shared_ptr<JobGroupRoot>> JobGroupRoot::open(const std::string& parent_folder) {
  const std::string path = parent_folder + "/" + std::string(kJobGroupsFolder);
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return err(last_os_error_text());
  // Leaves are made here and children moved into them: both need write access.
  if (::access(path.c_str(), W_OK) != 0 || ::access((path + "/cgroup.procs").c_str(), W_OK) != 0 ||
      ::access((parent_folder + "/cgroup.procs").c_str(), W_OK) != 0) {
    return err(last_os_error_text());
  }
  std::shared_ptr<JobGroupRoot> root(new JobGroupRoot(path));
  root->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!root->wake_) return err(last_os_error_text());

  // Leaves left behind by programs that are gone: removed when empty.
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const auto owner = leaf_owner(e->d_name);
      if (owner && *owner != ::getpid() && ::kill(*owner, 0) != 0 && errno == ESRCH) {
        ::rmdir((path + "/" + e->d_name).c_str());
      }
    }
    ::closedir(dir);
  }
  return root;
}

JobGroupRoot::~JobGroupRoot() = default;

Result<JobGroupRoot::Leaf> JobGroupRoot::make_leaf() {
  // Numbered across the process: several roots may share one `vaxo-jobs`.
  static std::atomic<unsigned long> next{0};
  const std::string name = std::string(kLeafPrefix) + std::to_string(::getpid()) + "-" + std::to_string(++next);
  const std::string leaf = path_ + "/" + name;
  if (::mkdir(leaf.c_str(), 0755) != 0) {
    // Another program may have removed an empty `vaxo-jobs` meanwhile.
    if (errno != ENOENT || (::mkdir(path_.c_str(), 0755) != 0 && errno != EEXIST) ||
        ::mkdir(leaf.c_str(), 0755) != 0) {
      return err(last_os_error_text());
    }
  }
  UniqueFd dir(::open(leaf.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd events(dir ? ::openat(dir.get(), "cgroup.events", O_RDONLY | O_CLOEXEC) : -1);
  UniqueFd stat(events ? ::openat(dir.get(), "cgroup.stat", O_RDONLY | O_CLOEXEC) : -1);
  if (!dir || !events || !stat) {
    const int e = errno;
    ::rmdir(leaf.c_str());
    return err(os_error_text(e));
  }
  std::lock_guard lock(mutex_);
  leaves_.insert(name);
  return Leaf{std::move(name), std::move(dir), std::move(events), std::move(stat)};
}

std::optional<JobGroupRoot::Leaf> JobGroupRoot::take_spare() {
  std::optional<Leaf> taken;
  {
    std::lock_guard lock(mutex_);
    want_spare_ = true;
    while (!spares_.empty() && !taken) {
      Leaf leaf = std::move(spares_.back());
      spares_.pop_back();
      // Checked again: a process may have moved itself in since it was kept.
      if (leaf_reusable(leaf.events.get(), leaf.stat.get())) {
        taken = std::move(leaf);
      } else {
        released_.push_back(std::move(leaf));
      }
    }
    // None kept any more: the housekeeper makes the next one ahead.
    if (spares_.empty() || !released_.empty()) start_housekeeper();
  }
  return taken;
}

Result<JobGroup> JobGroupRoot::create_leaf() {
  std::optional<Leaf> leaf = take_spare();
  if (!leaf) {
    Result<Leaf> made = make_leaf();
    if (!made) return err(made.error());
    leaf = std::move(*made);
  }
  return JobGroup(shared_from_this(), leaf->name, path_ + "/" + leaf->name, std::move(leaf->dir),
                  std::move(leaf->events), std::move(leaf->stat));
}

bool JobGroupRoot::remove_leaf(const std::string& name) {
  if (::rmdir((path_ + "/" + name).c_str()) != 0 && errno != ENOENT) return false;
  std::lock_guard lock(mutex_);
  leaves_.erase(name);
  return true;
}

void JobGroupRoot::release_leaf(JobGroup& group) {
  // A leaf its job left empty and untouched starts the next job; nothing of
  // this one can be in it any more.
  const bool reusable = !group.stopped_ && group.dir_ && leaf_reusable(group.events_.get(), group.stat_.get());
  std::lock_guard lock(mutex_);
  if (reusable && want_spare_ && spares_.size() < kMaxSpareLeaves) {
    spares_.push_back(Leaf{group.name_, std::move(group.dir_), std::move(group.events_), std::move(group.stat_)});
    return;
  }
  group.dir_.reset();
  group.stat_.reset();
  released_.push_back(Leaf{group.name_, UniqueFd(), std::move(group.events_), UniqueFd()});
  start_housekeeper();
}

void JobGroupRoot::start_housekeeper() {
  eventfd_write(wake_.get(), 1);
  if (housekeeper_started_) return;
  try {
    std::thread(housekeeper_loop, weak_from_this()).detach();
    housekeeper_started_ = true;
  } catch (const std::system_error&) {
    // Leaves are then removed at exit, when they have emptied by then.
  }
}

void JobGroupRoot::housekeeper_loop(std::weak_ptr<JobGroupRoot> weak) {
  for (;;) {
    std::vector<pollfd> fds;
    {
      std::shared_ptr<JobGroupRoot> self = weak.lock();
      if (!self || !self->housekeeping_pass()) return;
      std::lock_guard lock(self->mutex_);
      fds.push_back({self->wake_.get(), POLLIN, 0});
      for (const Leaf& w : self->watched_) fds.push_back({w.events.get(), POLLPRI, 0});
    }
    // A watched leaf's emptying notifies; a periodic look covers a missed
    // change and lets the thread end with its root.
    ::poll(fds.data(), fds.size(), 1000);
  }
}

bool JobGroupRoot::housekeeping_pass() {
  eventfd_t drained;
  eventfd_read(wake_.get(), &drained);
  std::vector<Leaf> check;
  bool make_spare = false;
  {
    std::lock_guard lock(mutex_);
    check.swap(released_);
    for (Leaf& w : watched_) check.push_back(std::move(w));
    watched_.clear();
    make_spare = want_spare_ && spares_.empty();
  }
  std::vector<Leaf> keep;
  for (Leaf& leaf : check) {
    // Refused while processes the job left are still in it.
    if (remove_leaf(leaf.name)) continue;
    if (leaf.events) keep.push_back(std::move(leaf));
  }
  std::optional<Leaf> spare;
  if (make_spare) {
    if (Result<Leaf> made = make_leaf(); made) spare = std::move(*made);
  }
  std::lock_guard lock(mutex_);
  for (Leaf& leaf : keep) watched_.push_back(std::move(leaf));
  if (spare) {
    if (!spares_.empty() || !want_spare_) {
      ::rmdir((path_ + "/" + spare->name).c_str());
      leaves_.erase(spare->name);
      // Made while the empty groups were being removed: finish that removal.
      if (!want_spare_) ::rmdir(path_.c_str());
    } else {
      spares_.push_back(std::move(*spare));
    }
  }
  return true;
}

void JobGroupRoot::remove_empty_groups() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(mutex_);
    spares_.clear();
    want_spare_ = false;
    names.assign(leaves_.begin(), leaves_.end());
  }
  for (const std::string& name : names) remove_leaf(name);
  ::rmdir(path_.c_str());  // refused while any program's leaf is still in it
}

std::vector<std::string> JobGroupRoot::leaves() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const std::string& name : leaves_) {
    const bool kept = std::any_of(spares_.begin(), spares_.end(), [&](const Leaf& s) { return s.name == name; });
    if (!kept) out.push_back(name);
  }
  return out;
}

}  // namespace vaxo
