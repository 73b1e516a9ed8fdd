#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

Status replace_file_atomically(const std::filesystem::path& destination, std::string_view bytes,
                               const std::string& temp_name, const AtomicWriteOptions& options) {
  std::filesystem::path temp = destination.parent_path() / temp_name;
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return err(last_os_error_text());
  auto fail = [&](int code) -> Status {
    fd.reset();
    ::unlink(temp.c_str());
    return err(os_error_text(code));
  };
  if (options.mode && ::fchmod(fd.get(), *options.mode) != 0) return fail(errno);
  if (int e = write_all(fd.get(), bytes)) return fail(e == kWriteStalled ? EIO : e);
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(os_error_text(e));
  }
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return err(os_error_text(e));
  }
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
