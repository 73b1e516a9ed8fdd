#pragma once
// Names in the file system: removing, renaming and linking them, reading what
// a name is, and making folders. Paths are taken as given (relative ones
// against the current folder); the callers have refused paths holding NUL.
//
// Errors name the operation and carry errno (support/os_error.hpp).

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace vaxo {

// unlink(2): removes a name that is not a folder; a link is removed itself.
Result<void, OsError> remove_file(const std::string& path);

// unlinkat(2) of `name` inside the open folder `folder`.
Result<void, OsError> remove_file_at(int folder, const std::string& name);

// rename(2): `from` takes the place of `to`, atomically replacing it.
Result<void, OsError> rename_file(const std::string& from, const std::string& to);

// link(2): a second name `to` for the file `from`; never replaces (EEXIST).
Result<void, OsError> link_file(const std::string& from, const std::string& to);

// Gives the open file `fd` (an unnamed O_TMPFILE file too) the name `to`
// ("linkat"); never replaces (EEXIST).
Result<void, OsError> link_descriptor(int fd, const std::string& to);

// stat(2) of `path`, links followed.
Result<struct stat, OsError> path_status(const std::string& path);

// lstat(2) of `path`: a link in the last component is described itself.
Result<struct stat, OsError> link_status(const std::string& path);

// The same for `name` inside the open folder `folder` (fstatat, no follow).
Result<struct stat, OsError> link_status_at(int folder, const std::string& name);

// True when `path` names a folder (links followed).
bool is_folder(const std::string& path);

// mkdir(2) of one folder with `mode` (less the umask). An existing entry fails
// with EEXIST.
Result<void, OsError> make_folder(const std::string& path, mode_t mode);

// Creates `path` and its missing ancestors (mode 0777 less the umask); a
// folder already there is fine.
Result<void, OsError> make_folders(const std::string& path);

// make_folders for the folder part of `path`: nothing for a bare name or "/".
Result<void, OsError> make_parent_folders(const std::string& path);

// chmod(2) of `path` (links followed).
Result<void, OsError> set_mode(const std::string& path, mode_t mode);

}  // namespace vaxo
