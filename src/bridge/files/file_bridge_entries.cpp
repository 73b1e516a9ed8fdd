#include "bridge/files/file_bridge_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <memory>
#include <vector>

#include "bridge/files/file_bridge_records.hpp"
#include "platform/beneath.hpp"
#include "support/json.hpp"
#include "support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

namespace vaxo {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

// Opens `name` beneath `parent` for enumeration without following a link there.
// Takes ownership of the descriptor on success and on failure.
Result<DirHandle, int> open_dir_at(int parent, const char* name, int extra_flags) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
  if (fd < 0) return Result<DirHandle, int>::failure(errno);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int code = errno;
    ::close(fd);
    return Result<DirHandle, int>::failure(code);
  }
  return DirHandle(dir);
}

// Removes the folder `name` inside `parent` and everything beneath it, through
// descriptors only: each folder is opened relative to the one above it with
// O_NOFOLLOW, and each entry is removed relative to its folder, so a link met
// anywhere in the tree is removed as a link and a folder swapped for a link
// midway is never entered. The levels are kept on an explicit stack, so depth
// costs one descriptor per level and no call stack.
Result<void, int> remove_tree_at(int parent, const std::string& name) {
  using Done = Result<void, int>;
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
    int dir_fd = ::dirfd(dir);
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return Done::failure(errno);
      std::string finished = std::move(levels.back().name);
      levels.pop_back();
      bool nested = !levels.empty();
      int above = nested ? ::dirfd(levels.back().dir.get()) : parent;
      // A nested folder that vanished meanwhile is gone as wanted.
      if (::unlinkat(above, finished.c_str(), AT_REMOVEDIR) != 0 && !(nested && errno == ENOENT)) {
        return Done::failure(errno);
      }
      continue;
    }
    std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    bool is_dir = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dir_fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return Done::failure(errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      auto sub = open_dir_at(dir_fd, child.c_str(), O_NOFOLLOW);
      if (sub.ok()) {
        levels.push_back({std::move(sub.value()), std::move(child)});
        continue;
      }
      if (sub.error() == ENOENT) continue;
      // Replaced by a link or a file since it was listed: remove it as such.
      if (sub.error() != ENOTDIR && sub.error() != ELOOP) return Done::failure(sub.error());
    }
    if (::unlinkat(dir_fd, child.c_str(), 0) != 0 && errno != ENOENT) return Done::failure(errno);
  }
  return {};
}

// Removes what `path` names without following a link in its last component,
// trailing slashes included: "link/" removes the link, not the folder behind it.
Result<void, int> remove_path(const std::string& path) {
  using Done = Result<void, int>;
  if (path.empty()) return Done::failure(ENOENT);
  std::string_view p = path;
  bool trailing_slash = false;
  while (p.size() > 1 && p.back() == '/') {
    p.remove_suffix(1);
    trailing_slash = true;
  }
  if (p == "/") return Done::failure(EBUSY);
  std::size_t slash = p.rfind('/');
  std::string parent = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(p.substr(0, slash));
  std::string name(slash == std::string_view::npos ? p : p.substr(slash + 1));
  // Removing "." or ".." would empty a folder the path does not name, and then
  // fail; refuse before anything is touched, as rmdir(2) does.
  if (name == "." || name == "..") return Done::failure(EINVAL);

  auto opened = open_path(parent, O_PATH | O_DIRECTORY);
  if (!opened.ok()) return Done::failure(opened.error());
  UniqueFd dir = std::move(opened.value());
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Done::failure(errno);
  if (S_ISDIR(st.st_mode)) return remove_tree_at(dir.get(), name);
  if (trailing_slash && !S_ISLNK(st.st_mode)) return Done::failure(ENOTDIR);
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) return Done::failure(errno);
  return {};
}

}  // namespace

Result<FileStatAnswer> stat_desktop_file(const FileStatRequest& request) {
  const std::string& path = request.path;
  if (posix_path::has_nul(path)) return err(fmt::format("Metadata error: {}", kNulInPath));
  FileStatAnswer answer{path, "missing", std::nullopt};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int code = errno;
    // Not found: the entry, a folder on the way, or a file standing where the
    // way needs a folder. A dangling link lands here too.
    if (code != ENOENT && code != ENOTDIR) return err(fmt::format("Metadata error: {}", os_error_text(code)));
  } else if (S_ISREG(st.st_mode)) {
    answer.kind = "file";
    answer.size_bytes = static_cast<std::uint64_t>(st.st_size);
  } else {
    answer.kind = "not_file";
  }
  return answer;
}

Result<std::vector<std::string>> list_desktop_directory(const FileListRequest& request) {
  const std::string& path = request.path;
  if (posix_path::has_nul(path)) return err(fmt::format("ReadDir error: {}", kNulInPath));
  auto dir = open_dir_at(AT_FDCWD, path.c_str(), 0);
  if (!dir.ok()) return err(fmt::format("ReadDir error: {}", os_error_text(dir.error())));
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir->get());
    if (!entry) {
      if (errno != 0) return err(fmt::format("Entry error: {}", os_error_text(errno)));
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(utf8_lossy(name));
  }
  return names;
}

Status remove_desktop_path(const FileRemoveRequest& request) {
  if (posix_path::has_nul(request.path)) return err(fmt::format("Remove error: {}", kNulInPath));
  auto removed = remove_path(request.path);
  if (!removed.ok()) return err(fmt::format("Remove error: {}", os_error_text(removed.error())));
  return {};
}

}  // namespace vaxo
