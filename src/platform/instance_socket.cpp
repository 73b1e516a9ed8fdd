/*
 * Prepares a private folder, takes a lock file and opens either end of a Unix socket, then moves
 * bytes over it against a deadline. The lock must be held before listening, because listening
 * unlinks a socket of this user found at the path. The functions share no state but the file
 * system, so the folder, lock and listening steps each check the type and owner of what they find.
 * Reading and writing both wait in poll before each transfer.
 */
#include "platform/instance_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/os_error.hpp"
#include "support/random.hpp"

namespace vaxo {

namespace {

using SteadyClock = std::chrono::steady_clock;

Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The path must leave room for its closing zero byte, which the copy below includes: with
  // Linux's 108-byte sun_path, 107 bytes fit and 108 are refused.
  if (text.size() >= sizeof addr.sun_path) return err("socket path too long: " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

// Milliseconds left until `deadline` for poll(), at least 0.
int poll_timeout(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  // The cast drops the fraction, so one is added to avoid waking early: 2.7 ms left becomes 2,
  // then 3. Waits are cut to a minute to fit poll's int; wait_for goes round again when the
  // deadline is still ahead.
  return left > 60'000 ? 60'000 : static_cast<int>(left) + 1;
}

bool wait_for(int fd, short events, SteadyClock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, poll_timeout(deadline));
    // Errors and hang-ups also count as ready; the recv or send that follows reports them. With
    // the deadline past, poll still looks once with a timeout of 0.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
    if (n == 0 && SteadyClock::now() >= deadline) return false;
  }
}

}  // namespace

Status move_aside(const std::filesystem::path& path) {
  const auto aside = path.parent_path() / fmt::format(".{}.aside-{}", path.filename().string(), random_hex(6));
  // rename acts on a link itself, not on its target, and staying in the same folder keeps the move
  // within one file system.
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return err("cannot move " + path.string() + " aside: " + last_os_error_text());
  return {};
}

namespace {

bool is_ours(const struct stat& st) { return st.st_uid == ::geteuid(); }

// Creates the missing folders above `folder`, each private to this user, and
// returns the outermost one it made (empty: none).
std::filesystem::path create_private_parents(const std::filesystem::path& folder) {
  std::filesystem::path partial, made;
  for (const auto& part : folder.parent_path()) {
    partial /= part;
    // An existing folder is fine; a real fault shows at the last step.
    if (::mkdir(partial.c_str(), 0700) == 0 && made.empty()) made = partial;
  }
  return made;
}

}  // namespace

Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) return folder;
  if (errno == ENOENT) {
    std::filesystem::path made = create_private_parents(folder);
    if (::mkdir(folder.c_str(), 0700) == 0) return made.empty() ? folder : made;
  }
  // errno here is from whichever mkdir ran last. EEXIST after the parents were made means someone
  // else created the folder in between, so it is examined like one that was there before.
  if (errno != EEXIST) return err("cannot create " + folder.string() + ": " + last_os_error_text());
  struct stat st{};
  // lstat shows a link as a link, so one that points to a good directory still fails the directory
  // test below.
  if (::lstat(folder.c_str(), &st) != 0) return err("cannot examine " + folder.string() + ": " + last_os_error_text());
  if (S_ISDIR(st.st_mode) && is_ours(st)) {
    // Only group and other bits matter: 0755 & 077 is 055, so the mode is narrowed, while 0700
    // gives 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
      return err("cannot make " + folder.string() + " private: " + last_os_error_text());
    return std::filesystem::path();
  }
  // A link, a file or another user's object in our place. Only ours to move
  // when the folder that holds it is ours; never followed either way.
  struct stat parent{};
  const auto above = folder.parent_path();
  if (::stat(above.c_str(), &parent) != 0 || !S_ISDIR(parent.st_mode) || !is_ours(parent)) {
    if (!S_ISDIR(st.st_mode)) return err(folder.string() + " is not a directory");
    return err(folder.string() + " belongs to another user");
  }
  if (auto moved = move_aside(folder); !moved) return err(moved.error());
  if (::mkdir(folder.c_str(), 0700) != 0) return err("cannot create " + folder.string() + ": " + last_os_error_text());
  return folder;
}

void remove_made_folders(const std::filesystem::path& folder, const std::filesystem::path& made) {
  if (made.empty()) return;
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    // rmdir runs before the comparison, so `made` itself goes too: with folder /a/b/c and made
    // /a/b, c and then b are removed and /a stays. The last test ends the walk at the root, whose
    // parent path is itself.
    if (::rmdir(at.c_str()) != 0 || at == made || !at.has_relative_path()) return;
  }
}

Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || !is_ours(st))) {
    if (auto moved = move_aside(path); !moved) return err(moved.error());
  }
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) return err("cannot open " + path.string() + ": " + last_os_error_text());
  // The object at the path may have changed since lstat, so the type and owner are tested again on
  // the file actually opened. This also fills `st` for the identity check after the lock.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !is_ours(st))
    return err(path.string() + " is not a lock file of this user");
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // A lock held elsewhere is a success with an empty optional, so callers can tell it from a
    // real fault.
    if (errno == EWOULDBLOCK) return std::optional<UniqueFd>();
    return err("cannot lock " + path.string() + ": " + last_os_error_text());
  }
  // An owner that gives up removes the file while it holds it: a lock taken
  // on a file that is no longer at `path` decides nothing (counted as held,
  // so the caller looks again).
  struct stat now{};
  if (::lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(fd));
}

Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path) {
  auto addr = unix_address(path);
  if (!addr) return err(addr.error());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return err("cannot create a socket: " + last_os_error_text());
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // A socket of ours was left by an owner that is gone; anything else is moved aside.
    if (S_ISSOCK(st.st_mode) && is_ours(st)) {
      // bind fails on a path that exists, so the old socket has to go first. ENOENT means it has
      // already gone, which serves as well.
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return err("cannot remove " + path.string() + ": " + last_os_error_text());
    } else if (auto moved = move_aside(path); !moved) {
      return err(moved.error());
    }
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return err("cannot bind " + path.string() + ": " + last_os_error_text());
  if (::listen(fd.get(), 64) != 0) return err("cannot listen on " + path.string() + ": " + last_os_error_text());
  return fd;
}

Result<UniqueFd, ConnectError> connect_unix_socket(const std::filesystem::path& path) {
  using R = Result<UniqueFd, ConnectError>;
  auto addr = unix_address(path);
  if (!addr) return R::failure({ENAMETOOLONG, addr.error()});
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return R::failure({errno, "cannot create a socket: " + last_os_error_text()});
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    if (errno == EINTR) continue;
    // errno is kept before the message is built, since the calls made for the text may overwrite
    // it.
    const int e = errno;
    return R::failure({e, "cannot connect to " + path.string() + ": " + os_error_text(e)});
  }
  return R(std::move(fd));
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  // The kernel supplies these credentials as recorded when the connection was set up, so the peer
  // cannot state them itself; a short answer counts as none.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return std::nullopt;
  return cred.uid;
}

BoundedRead read_to_end(int fd, std::size_t limit, SteadyClock::time_point deadline, std::string& out) {
  char buf[8192];
  while (true) {
    if (!wait_for(fd, POLLIN, deadline)) return SteadyClock::now() >= deadline ? BoundedRead::TimedOut : BoundedRead::Failed;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return BoundedRead::Failed;
    }
    if (n == 0) return BoundedRead::Complete;
    // Tested before appending, so `out` is not pushed past the limit: with a limit of 10 and 8
    // bytes held, 2 more are accepted and 3 give TooLarge, with that piece dropped. Text already
    // in `out` at the call counts too, and what was read stays there on failure.
    if (out.size() + static_cast<std::size_t>(n) > limit) return BoundedRead::TooLarge;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool write_all_before(int fd, std::string_view bytes, SteadyClock::time_point deadline) {
  while (!bytes.empty()) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    // send may take only part of the bytes; the rest stays in `bytes` for the next round.
    // MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace vaxo
