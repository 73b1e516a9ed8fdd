/*
 * Wraps the system calls that work on names, turning a failed return into an OsError that carries
 * the call's name and errno. Folder creation is the one part with logic of its own: it climbs from
 * the wanted path to the nearest ancestor that exists or can be made, then creates the remaining
 * levels on the way back down.
 */
#include "platform/file_names.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

namespace vaxo {

namespace {

using Done = Result<void, OsError>;
using StatResult = Result<struct stat, OsError>;

// The system call runs as the argument, so errno is still its own when the error is built; put
// nothing that may change errno in between.
Done done_or(int rc, const char* operation) {
  if (rc != 0) return Done::failure(last_os_error(operation));
  return {};
}

// The folder part of a path: nullopt for "/" (no parent), "" for a bare name.
std::optional<std::string> parent_folder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty() || path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // Doubled slashes go too, so "a//b" gives "a". A head left empty means the parent is the root,
  // so "/a" gives "/".
  std::string_view head = path.substr(0, slash);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  if (head.empty()) return std::string("/");
  return std::string(head);
}

}  // namespace

Done remove_file(const std::string& path) { return done_or(::unlink(path.c_str()), "unlink"); }

Done remove_file_at(int folder, const std::string& name) {
  return done_or(::unlinkat(folder, name.c_str(), 0), "unlinkat");
}

Done rename_file(const std::string& from, const std::string& to) {
  return done_or(::rename(from.c_str(), to.c_str()), "rename");
}

Done link_file(const std::string& from, const std::string& to) {
  return done_or(::link(from.c_str(), to.c_str()), "link");
}

Done link_descriptor(int fd, const std::string& to) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  // The /proc entry is a symbolic link to the open file; AT_SYMLINK_FOLLOW makes linkat name that
  // file instead of the link. This needs /proc mounted.
  return done_or(::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW), "linkat");
}

StatResult path_status(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return StatResult::failure(last_os_error("stat"));
  return info;
}

StatResult link_status(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return StatResult::failure(last_os_error("lstat"));
  return info;
}

StatResult link_status_at(int folder, const std::string& name) {
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return StatResult::failure(last_os_error("fstatat"));
  }
  return info;
}

bool is_folder(const std::string& path) {
  auto info = path_status(path);
  return info.ok() && S_ISDIR(info->st_mode);
}

Done make_folder(const std::string& path, mode_t mode) { return done_or(::mkdir(path.c_str(), mode), "mkdir"); }

// Tries the full path first, so one call is enough when its parent exists. For "/a/b/c" with only
// "/a" present, c fails with ENOENT and is put on the list, b is created, and the second loop then
// creates c.
Done make_folders(const std::string& path) {
  std::vector<std::string> missing;  // deepest first
  std::string current = path;
  for (;;) {
    if (::mkdir(current.c_str(), 0777) == 0) break;
    // Saved at once, because the stat inside is_folder may overwrite errno.
    const OsError failed = last_os_error("mkdir");
    if (failed.code == ENOENT) {
      auto parent = parent_folder(current);
      // There is no ancestor left to try, so the ENOENT stands; an empty path ends here as well.
      if (!parent || parent->empty()) return Done::failure(failed);
      missing.push_back(std::move(current));
      current = std::move(*parent);
      continue;
    }
    // Whatever the error was, a folder already in place counts as success; a file in the way does
    // not.
    if (is_folder(current)) break;
    return Done::failure(failed);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const OsError failed = last_os_error("mkdir");
      // Another process may have created this level since the climb, which is accepted.
      if (!is_folder(*it)) return Done::failure(failed);
    }
  }
  return {};
}

Done make_parent_folders(const std::string& path) {
  auto parent = parent_folder(path);
  if (!parent || parent->empty()) return {};
  return make_folders(*parent);
}

Done set_mode(const std::string& path, mode_t mode) { return done_or(::chmod(path.c_str(), mode), "chmod"); }

}  // namespace vaxo
