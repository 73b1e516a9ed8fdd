#pragma once
// Folders as trees of names: listing one folder, and removing a path with
// everything beneath it without ever following a link.
//
// Errors name the operation and carry errno (support/os_error.hpp).

#include <string>
#include <vector>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace vaxo {

// The names in the folder `path` (links followed), without "." and "..", as
// the bytes the file system holds, in its order. A failure to open the folder
// is "opendir"; one while reading it, "readdir".
Result<std::vector<std::string>, OsError> list_folder_names(const std::string& path);

// Removes what `path` names without following a link in its last component,
// trailing slashes included: "link/" removes the link, not the folder behind
// it. A folder goes with everything beneath it, through descriptors only: a
// link met anywhere in the tree is removed as a link and a folder swapped for
// a link midway is never entered. "/" fails with EBUSY, a last component "."
// or ".." with EINVAL (before anything is touched), an empty path with ENOENT.
Result<void, OsError> remove_path_tree(const std::string& path);

}  // namespace vaxo
