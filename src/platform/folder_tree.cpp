#include "platform/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "platform/beneath.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

namespace {

using Done = Result<void, OsError>;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens `name` beneath `parent` for enumeration ("opendir").
Result<DirHandle, OsError> open_dir_at(int parent, const char* name, int extra_flags) {
  UniqueFd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags));
  if (!fd) return Result<DirHandle, OsError>::failure(last_os_error("opendir"));
  DIR* dir = ::fdopendir(fd.get());
  if (!dir) return Result<DirHandle, OsError>::failure(last_os_error("opendir"));
  fd.release();  // the DIR owns it now
  return DirHandle(dir);
}

// The next entry other than "." and ".."; none at the end ("readdir").
Result<const dirent*, OsError> next_entry(DIR* dir) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return Result<const dirent*, OsError>::failure(last_os_error("readdir"));
      return static_cast<const dirent*>(nullptr);
    }
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

// Removes the folder `name` inside `parent` and everything beneath it: each
// folder is opened relative to the one above it with O_NOFOLLOW, and each
// entry is removed relative to its folder. The levels are kept on an explicit
// stack, so depth costs one descriptor per level and no call stack.
Done remove_tree_at(int parent, const std::string& name) {
  struct Level {
    DirHandle dir;
    std::string name;  // within the level above (or `parent`)
  };
  auto top_dir = open_dir_at(parent, name.c_str(), O_NOFOLLOW);
  if (!top_dir.ok()) return Done::failure(top_dir.error());
  std::vector<Level> levels;
  levels.push_back({std::move(top_dir.value()), name});

  while (!levels.empty()) {
    DIR* dir = levels.back().dir.get();
    const int dir_fd = ::dirfd(dir);
    auto entry = next_entry(dir);
    if (!entry.ok()) return Done::failure(entry.error());
    if (!*entry) {
      std::string finished = std::move(levels.back().name);
      levels.pop_back();
      const bool nested = !levels.empty();
      const int above = nested ? ::dirfd(levels.back().dir.get()) : parent;
      // A nested folder that vanished meanwhile is gone as wanted.
      if (::unlinkat(above, finished.c_str(), AT_REMOVEDIR) != 0 && !(nested && errno == ENOENT)) {
        return Done::failure(last_os_error("rmdir"));
      }
      continue;
    }
    std::string child = (*entry)->d_name;
    bool is_dir = (*entry)->d_type == DT_DIR;
    if ((*entry)->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Done::failure(last_os_error("fstatat"));
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      auto sub = open_dir_at(dir_fd, child.c_str(), O_NOFOLLOW);
      if (sub.ok()) {
        levels.push_back({std::move(sub.value()), std::move(child)});
        continue;
      }
      const int code = sub.error().code;
      if (code == ENOENT) continue;
      // Replaced by a link or a file since it was listed: remove it as such.
      if (code != ENOTDIR && code != ELOOP) return Done::failure(sub.error());
    }
    if (::unlinkat(dir_fd, child.c_str(), 0) != 0 && errno != ENOENT) return Done::failure(last_os_error("unlinkat"));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>, OsError> list_folder_names(const std::string& path) {
  using Names = Result<std::vector<std::string>, OsError>;
  auto dir = open_dir_at(AT_FDCWD, path.c_str(), 0);
  if (!dir.ok()) return Names::failure(dir.error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = next_entry(dir->get());
    if (!entry.ok()) return Names::failure(entry.error());
    if (!*entry) break;
    names.emplace_back((*entry)->d_name);
  }
  return names;
}

Done remove_path_tree(const std::string& path) {
  if (path.empty()) return Done::failure({"lstat", ENOENT});
  std::string_view p = path;
  bool trailing_slash = false;
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
    trailing_slash = true;
  }
  if (p == "/") return Done::failure({"rmdir", EBUSY});
  const std::size_t slash = p.rfind('/');
  const std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(p.substr(0, slash));
  const std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  // Removing "." or ".." would empty a folder the path does not name, and then
  // fail; refuse before anything is touched, as rmdir(2) does.
  if (name == "." || name == "..") return Done::failure({"rmdir", EINVAL});

  auto opened = open_path(parent, O_PATH | O_DIRECTORY);
  if (!opened.ok()) return Done::failure({"open", opened.error()});
  const UniqueFd dir = std::move(opened.value());
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Done::failure(last_os_error("fstatat"));
  if (S_ISDIR(st.st_mode)) return remove_tree_at(dir.get(), name);
  if (trailing_slash && !S_ISLNK(st.st_mode)) return Done::failure({"unlinkat", ENOTDIR});
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return Done::failure(last_os_error("unlinkat"));
  return {};
}

}  // namespace vaxo
