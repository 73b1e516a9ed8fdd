/*
 * Turns errno values into text and into the coarser IoErrorKind classes. A caller takes the code
 * from errno through the last_* functions, or passes one it has kept, and gets either the system's
 * own message or a kind, which has a fixed description of its own. The last_* functions read errno
 * as it stands, so call them straight after the failed operation, before other library calls can
 * overwrite it. Nothing here keeps state of its own.
 */
#include "support/os_error.hpp"

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

namespace vaxo {

// Builds the message in a local buffer and returns an owned string. The GNU strerror_r has a text
// for an unknown code as well, so the result always carries the number, e.g. "Permission denied
// (os error 13)" for EACCES on Linux.
std::string os_error_text(int code) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  const char* message = strerror_r(code, buf, sizeof buf);
  // Formatting copies the message while buf is still alive; the bare pointer must not leave this
  // function, as it may point into buf.
  return fmt::format("{} (os error {})", message, code);
}

// errno is read as the argument, before strerror_r or an allocation inside os_error_text could
// change it.
std::string last_os_error_text() { return os_error_text(errno); }

// Keeps the pointer, not a copy of the text, so `operation` has to outlive the OsError; a string
// literal does.
OsError last_os_error(const char* operation) { return {operation, errno}; }

// Sorts an errno into a kind, losing detail on the way: the code cannot be recovered from the
// kind, so keep it when the exact error matters. InvalidData, WriteZero, UnexpectedEof and Other
// are not produced here; they have no errno in this table and must be set by other means.
IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case E2BIG: return IoErrorKind::ArgumentListTooLong;
    case EADDRINUSE: return IoErrorKind::AddrInUse;
    case EADDRNOTAVAIL: return IoErrorKind::AddrNotAvailable;
    case EBUSY: return IoErrorKind::ResourceBusy;
    case ECONNABORTED: return IoErrorKind::ConnectionAborted;
    case ECONNREFUSED: return IoErrorKind::ConnectionRefused;
    case ECONNRESET: return IoErrorKind::ConnectionReset;
    case EDEADLK: return IoErrorKind::Deadlock;
    case EDQUOT: return IoErrorKind::QuotaExceeded;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EFBIG: return IoErrorKind::FileTooLarge;
    case EHOSTUNREACH: return IoErrorKind::HostUnreachable;
    case EINTR: return IoErrorKind::Interrupted;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ELOOP: return IoErrorKind::FilesystemLoop;
    case ENOENT: return IoErrorKind::NotFound;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS: return IoErrorKind::Unsupported;
    case EMLINK: return IoErrorKind::TooManyLinks;
    case ENAMETOOLONG: return IoErrorKind::InvalidFilename;
    case ENETDOWN: return IoErrorKind::NetworkDown;
    case ENETUNREACH: return IoErrorKind::NetworkUnreachable;
    case ENOTCONN: return IoErrorKind::NotConnected;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOTEMPTY: return IoErrorKind::DirectoryNotEmpty;
    case EPIPE: return IoErrorKind::BrokenPipe;
    case EROFS: return IoErrorKind::ReadOnlyFilesystem;
    case ESPIPE: return IoErrorKind::NotSeekable;
    case ESTALE: return IoErrorKind::StaleNetworkFileHandle;
    case ETIMEDOUT: return IoErrorKind::TimedOut;
    case ETXTBSY: return IoErrorKind::ExecutableFileBusy;
    case EXDEV: return IoErrorKind::CrossesDevices;
    case EINPROGRESS: return IoErrorKind::InProgress;
    // Both codes give one kind: a refusal by file permissions (EACCES) and an operation the caller
    // may not perform (EPERM) look alike from here on.
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so a label of its own would be a
    // duplicate case and would not compile.
    case EAGAIN: return IoErrorKind::WouldBlock;
    // Takes every code not listed above, 0 included, so the function has an answer for each int.
    default: return IoErrorKind::Uncategorized;
  }
}

// The returned views point at string literals and stay valid for the whole run. With the function
// above, ENOENT becomes NotFound and then "entity not found".
std::string_view io_error_kind_description(IoErrorKind kind) {
  // There is no default label, so a compiler with switch warnings on can point at an enumerator
  // added without a text.
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::HostUnreachable: return "host unreachable";
    case IoErrorKind::NetworkUnreachable: return "network unreachable";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::NetworkDown: return "network down";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::DirectoryNotEmpty: return "directory not empty";
    case IoErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case IoErrorKind::FilesystemLoop: return "filesystem loop or indirection limit (e.g. symlink loop)";
    case IoErrorKind::StaleNetworkFileHandle: return "stale network file handle";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::StorageFull: return "no storage space";
    case IoErrorKind::NotSeekable: return "seek on unseekable file";
    case IoErrorKind::QuotaExceeded: return "filesystem quota exceeded";
    case IoErrorKind::FileTooLarge: return "file too large";
    case IoErrorKind::ResourceBusy: return "resource busy";
    case IoErrorKind::ExecutableFileBusy: return "executable file busy";
    case IoErrorKind::Deadlock: return "deadlock";
    case IoErrorKind::CrossesDevices: return "cross-device link or rename";
    case IoErrorKind::TooManyLinks: return "too many links";
    case IoErrorKind::InvalidFilename: return "invalid filename";
    case IoErrorKind::ArgumentListTooLong: return "argument list too long";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::InProgress: return "in progress";
    case IoErrorKind::Other: return "other error";
    case IoErrorKind::Uncategorized: return "uncategorized error";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "uncategorized error";
}

}  // namespace vaxo
