#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "support/os_error.hpp"
#include "support/unique_fd.hpp"
#include "support/uuid.hpp"

namespace vaxo {

std::string unique_temp_name(std::string_view prefix, std::string_view suffix) {
  std::string name(prefix);
  name += Uuid::new_v4().hyphenated();
  name += suffix;
  return name;
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return kWriteStalled;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

namespace {

constexpr std::size_t kUuidTextLength = 36;

bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != kUuidTextLength) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct TempPattern {
  std::string_view prefix;
  std::string_view suffix;
};

// The prefix and suffix around the last hyphenated UUID in `name`, if any.
std::optional<TempPattern> temp_pattern(std::string_view name) {
  if (name.size() < kUuidTextLength) return std::nullopt;
  for (std::size_t at = name.size() - kUuidTextLength + 1; at-- > 0;) {
    if (is_hyphenated_uuid(name.substr(at, kUuidTextLength))) {
      return TempPattern{name.substr(0, at), name.substr(at + kUuidTextLength)};
    }
  }
  return std::nullopt;
}

// Removes leftovers of earlier writers: names of the form prefix + UUID +
// suffix that no writer holds. Every writer keeps an exclusive lock on its
// temporary from creation to rename, and the kernel drops it when the writer
// dies, so a temporary that can be locked is abandoned. The lock is taken
// before the unlink, so a writer that had just created the file and not yet
// locked it sees, once it holds the lock, that its file is gone, and starts
// again under a new name.
void remove_stale_temporaries(const std::filesystem::path& folder, const TempPattern& pattern) {
  if (pattern.prefix.empty()) return;  // never sweep a pattern that matches bare UUIDs
  UniqueFd dir_fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return;
  DIR* dir = ::fdopendir(::dup(dir_fd.get()));
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name.size() != pattern.prefix.size() + kUuidTextLength + pattern.suffix.size()) continue;
    if (!name.starts_with(pattern.prefix) || !name.ends_with(pattern.suffix)) continue;
    if (!is_hyphenated_uuid(name.substr(pattern.prefix.size(), kUuidTextLength))) continue;
    // A folder of that name, a link or a FIFO stays; nothing to report.
    UniqueFd temp(::openat(dir_fd.get(), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!temp || ::fstat(temp.get(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::flock(temp.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer is at work on it
    // Still the file that was locked under that name.
    struct stat now {};
    if (::fstatat(dir_fd.get(), entry->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != info.st_ino ||
        now.st_dev != info.st_dev)
      continue;
    ::unlinkat(dir_fd.get(), entry->d_name, 0);
  }
  ::closedir(dir);
}

// Creates `temp` new and locks it for the writer. A sweeper that removed it
// between the two leaves it unlinked: then it is created again.
Result<UniqueFd, int> create_locked_temporary(const std::filesystem::path& temp) {
  using R = Result<UniqueFd, int>;
  for (;;) {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return R::failure(errno);
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return R::failure(errno);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return R::failure(errno);
    if (info.st_nlink > 0) return fd;
  }
}

}  // namespace

int sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

Status replace_file_atomically(const std::filesystem::path& destination, std::string_view bytes,
                               const std::string& temp_name, const AtomicWriteOptions& options) {
  std::filesystem::path temp = destination.parent_path() / temp_name;
  if (auto pattern = temp_pattern(temp_name)) remove_stale_temporaries(destination.parent_path(), *pattern);
  auto created = create_locked_temporary(temp);
  if (!created) return err(os_error_text(created.error()));
  UniqueFd fd = std::move(*created);
  // The temporary is removed while still locked, so no sweeper takes it for
  // another writer's.
  auto fail = [&](int code) -> Status {
    ::unlink(temp.c_str());
    fd.reset();
    return err(os_error_text(code));
  };
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(errno);
  if (int e = write_all(fd.get(), bytes)) return fail(e == kWriteStalled ? EIO : e);
  if (::fsync(fd.get()) != 0) return fail(errno);
  // Renamed while the lock is held; the data is already on the disk, so the
  // close that follows has nothing left to report.
  if (::rename(temp.c_str(), destination.c_str()) != 0) return fail(errno);
  fd.reset();
  // The rename itself reaches the disk with the folder. Callers that need it
  // ask for it; otherwise it is best effort (the file is already in place, and
  // some file systems refuse to sync a folder).
  std::filesystem::path folder = destination.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if ((!dir || ::fsync(dir.get()) != 0) && options.sync_folder) return err(last_os_error_text());
  return {};
}

}  // namespace vaxo
