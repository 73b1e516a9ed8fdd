#pragma once
#include <string>
#include <string_view>

namespace vaxo {

// The operating system's message for an errno value followed by " (os error N)",
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(int code);

// The same for the calling thread's current errno.
std::string last_os_error_text();

// A failed system call as the platform layer reports it: which operation
// failed ("open", "fstat", "readdir", ...) and its errno. The words a user
// sees are written by the caller, usually from os_error_text(code).
struct OsError {
  const char* operation = "";
  int code = 0;
};

// The failure of `operation` with the calling thread's current errno.
OsError last_os_error(const char* operation);

// The kinds of I/O errors (the usual classification of errno values).
enum class IoErrorKind {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable, NetworkUnreachable,
  ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable, NetworkDown, BrokenPipe, AlreadyExists,
  WouldBlock, NotADirectory, IsADirectory, DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop,
  StaleNetworkFileHandle, InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable,
  QuotaExceeded, FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof, OutOfMemory, InProgress,
  Other, Uncategorized,
};

IoErrorKind io_error_kind_from_errno(int code);

// The standard description of a kind ("broken pipe", "entity not found").
std::string_view io_error_kind_description(IoErrorKind kind);

}  // namespace vaxo
