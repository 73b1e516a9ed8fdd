#pragma once
// The POSIX pieces of a per-user rendezvous between launches of one program:
// a private folder (a directory of ours, mode 0700), a lock file whose flock
// decides which process owns the rendezvous, and a Unix stream socket the
// owner listens on. The lock dies with its holder, so a socket left by a
// crashed owner is replaced by the next one that takes the lock, never obeyed.
// Every descriptor is close-on-exec.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {

// Objects in the rendezvous's places that are not what we put there (a link,
// a file or folder of the wrong kind, an object of another user) are never
// followed: inside a folder that is this user's own they are moved aside under
// a hidden name ("." + name + ".aside-" + random hex) and replaced.

// Renames `path` to its hidden aside name in the same folder.
Status move_aside(const std::filesystem::path& path);

// Creates `folder` (mode 0700, with missing parents made private too) or
// accepts an existing one only when it is a real directory (not a link) owned
// by this user; a folder of ours with wider permissions is narrowed to 0700.
// Anything else there is moved aside when the folder above is ours; otherwise
// the error says what is wrong. Returns the outermost folder it made (`folder`
// or one above it), empty when it made none.
Result<std::filesystem::path> ensure_private_folder(const std::filesystem::path& folder);

// Undoes what ensure_private_folder made: removes `folder` and the folders
// above it up to `made` (its answer), stopping at the first that is not empty.
void remove_made_folders(const std::filesystem::path& folder, const std::filesystem::path& made);

// Opens (creating, mode 0600, never through a link) `path` and tries to take
// an exclusive flock without waiting. The descriptor holds the lock; none when
// another open file holds it, or when the file locked is no longer the one at
// `path` (its holder removed it while giving up), so the holder of a lock may
// remove the file before it lets go. Anything but a regular file of ours is
// moved aside first.
Result<std::optional<UniqueFd>> try_lock_file(const std::filesystem::path& path);

// Binds a listening stream socket at `path`, removing a socket of ours that
// was there and moving anything else aside. Only the holder of the matching
// lock may call this.
Result<UniqueFd> listen_unix_socket(const std::filesystem::path& path);

// Connects to the socket at `path`. The error carries errno for callers that
// tell "nobody listens" (ENOENT, ECONNREFUSED) from other faults.
struct ConnectError {
  int error = 0;
  std::string message;
};
Result<UniqueFd, ConnectError> connect_unix_socket(const std::filesystem::path& path);

// The user id of the process at the other end of a connected Unix socket.
std::optional<uid_t> peer_uid(int fd);

// Reads until end of file, at most `limit` bytes, until `deadline`.
enum class BoundedRead { Complete, TooLarge, TimedOut, Failed };
BoundedRead read_to_end(int fd, std::size_t limit, std::chrono::steady_clock::time_point deadline,
                        std::string& out);

// Writes all of `bytes` before `deadline` (no SIGPIPE). False on any failure.
bool write_all_before(int fd, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace vaxo
