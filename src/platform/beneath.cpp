#include "platform/beneath.hpp"
#include "support/posix_path.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <vector>

#include "support/os_error.hpp"

namespace vaxo::beneath {

namespace {

using FdResult = Result<UniqueFd, int>;

// The kernel's own limit on link expansions in one resolution.
constexpr int kMaxLinks = 40;
// openat2 answers EAGAIN when a rename or mount raced with a ".." step.
constexpr int kMaxRaceRetries = 16;

std::atomic<bool> g_walk_forced{false};
std::atomic<bool> g_openat2_missing{false};

FdResult fail(int code) { return FdResult::failure(code); }


// Components separated by "/", empty ones dropped ("." and ".." are kept: the
// walk gives them their meaning).
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

// How links are treated on the way: followed while they stay beneath the
// root, or refused wherever they stand (ELOOP).
enum class Links { StayBeneath, Refused };

// openat2 confined to `root`; -1 with errno on failure.
int openat2_beneath(int root, const std::string& path, int flags, mode_t mode, Links links) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 refuses a mode without a flag that creates.
  how.mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == Links::Refused ? RESOLVE_NO_SYMLINKS : 0);
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || (errno == EAGAIN && attempt < kMaxRaceRetries)) continue;
    return -1;
  }
}

// The kernel's answer, or nullopt when openat2 is not available here and the
// walk must answer instead.
std::optional<FdResult> open_by_kernel(int root, const std::string& path, int flags, mode_t mode,
                                       Links links = Links::StayBeneath) {
  if (g_walk_forced.load(std::memory_order_relaxed) || g_openat2_missing.load(std::memory_order_relaxed)) {
    return std::nullopt;
  }
  int fd = openat2_beneath(root, path, flags, mode, links);
  if (fd >= 0) return FdResult(UniqueFd(fd));
  int code = errno;
  if (code == ENOSYS) {
    g_openat2_missing.store(true, std::memory_order_relaxed);
    return std::nullopt;
  }
  // Seccomp filters that do not know openat2 commonly answer EPERM. The walk
  // reproduces a genuine EPERM from the file system itself.
  if (code == EPERM) return std::nullopt;
  return fail(code);
}

Result<std::string, int> read_link(int link_fd) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(link_fd, "", target.data(), target.size());
    if (n < 0) return Result<std::string, int>::failure(errno);
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

// Resolves `relative` beneath `root` one component at a time, with the rules
// of RESOLVE_BENEATH: every component is opened without following links; a
// link's target is resolved in its place when it is relative, refused when it
// is absolute; ".." never climbs above the root; at most kMaxLinks expansions.
// With `last_is_file` the last component is opened with `flags | O_NOFOLLOW`;
// otherwise it is followed like the others and the folder reached is opened
// with `flags`. With Links::Refused any link on the way fails with ELOOP.
FdResult walk(int root, std::string_view relative, bool last_is_file, int flags, mode_t mode,
              Links links = Links::StayBeneath) {
  if (relative.empty()) return fail(ENOENT);
  if (relative.front() == '/') return fail(EXDEV);
  std::vector<std::string> initial = split(relative);
  std::deque<std::string> pending(initial.begin(), initial.end());
  std::vector<UniqueFd> entered;  // folders entered beneath the root, innermost last
  int expansions = 0;
  auto current = [&] { return entered.empty() ? root : entered.back().get(); };

  while (!pending.empty()) {
    std::string name = std::move(pending.front());
    pending.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (entered.empty()) return fail(EXDEV);
      entered.pop_back();
      continue;
    }
    if (last_is_file && pending.empty()) {
      int fd = ::openat(current(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0) return fail(errno);
      return UniqueFd(fd);
    }
    int fd = ::openat(current(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    UniqueFd entry(fd);
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return fail(errno);
    if (S_ISLNK(st.st_mode)) {
      if (links == Links::Refused || ++expansions > kMaxLinks) return fail(ELOOP);
      auto target = read_link(entry.get());
      if (!target.ok()) return fail(target.error());
      if (target->empty()) return fail(ENOENT);
      if (target->front() == '/') return fail(EXDEV);
      std::vector<std::string> parts = split(*target);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    entered.push_back(std::move(entry));
  }
  // The path ended on a folder ("." or ".." last, or a link to a folder).
  if (last_is_file) return fail(EISDIR);
  int fd = ::openat(current(), ".", flags | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  return UniqueFd(fd);
}

FdResult open_folder(int root, const std::string& relative) {
  constexpr int kFlags = O_PATH | O_DIRECTORY;
  if (auto kernel = open_by_kernel(root, relative, kFlags, 0)) return std::move(*kernel);
  return walk(root, relative, false, kFlags, 0);
}

}  // namespace

std::string error_text(int code) {
  if (code == EXDEV) return std::string(kOutsideText);
  return os_error_text(code);
}

Result<UniqueFd, int> open_root(const std::string& path) { return open_path(path, O_RDONLY | O_DIRECTORY); }

Result<void, int> create_folders(int root, std::string_view relative) {
  using Done = Result<void, int>;
  if (posix_path::has_nul(relative)) return Done::failure(EINVAL);
  if (!relative.empty() && relative.front() == '/') return Done::failure(EXDEV);
  std::string prefix;
  UniqueFd parent;  // the folder `prefix` names; the root while invalid
  for (const std::string& name : split(relative)) {
    if (name == ".") continue;
    if (!prefix.empty()) prefix += '/';
    prefix += name;
    auto folder = open_folder(root, prefix);
    if (!folder.ok()) {
      if (folder.error() != ENOENT) return Done::failure(folder.error());
      // `parent` was itself resolved beneath the root, and mkdirat never
      // follows a link in the name it creates.
      if (::mkdirat(parent.valid() ? parent.get() : root, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return Done::failure(errno);
      }
      folder = open_folder(root, prefix);
      if (!folder.ok()) return Done::failure(folder.error());
    }
    parent = std::move(folder.value());
  }
  return {};
}

Result<UniqueFd, int> open_file(int root, std::string_view relative, int flags, mode_t mode) {
  if (posix_path::has_nul(relative)) return fail(EINVAL);
  std::string path(relative);
  if (auto kernel = open_by_kernel(root, path, flags | O_NOFOLLOW, mode)) return std::move(*kernel);
  return walk(root, path, true, flags, mode);
}

Result<UniqueFd, int> open_file_without_links(std::string_view path, int flags) {
  if (posix_path::has_nul(path) || path.empty() || path.front() != '/') return fail(EINVAL);
  auto root = open_path("/", O_PATH | O_DIRECTORY);
  if (!root.ok()) return fail(root.error());
  const std::string relative(path.substr(std::min(path.find_first_not_of('/'), path.size())));
  if (auto kernel = open_by_kernel(root->get(), relative, flags | O_NOFOLLOW, 0, Links::Refused))
    return std::move(*kernel);
  return walk(root->get(), relative, true, flags, 0, Links::Refused);
}

void force_component_walk_for_test(bool forced) { g_walk_forced.store(forced, std::memory_order_relaxed); }

}  // namespace vaxo::beneath

namespace vaxo {

Result<UniqueFd, int> open_path(const std::string& path, int flags, mode_t mode) {
  using FdResult = Result<UniqueFd, int>;
  if (path.find('\0') != std::string::npos) return FdResult::failure(EINVAL);
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return FdResult::failure(errno);
  return UniqueFd(fd);
}

}  // namespace vaxo
