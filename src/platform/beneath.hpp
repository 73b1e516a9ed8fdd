#pragma once
// Files beneath a root: a folder opened as a directory handle, and folders
// created and files opened beneath that handle so that no resolution can leave
// it, whether through "..", an absolute path, or a symbolic link whose target
// lies outside. The kernel does the confinement (openat2 with RESOLVE_BENEATH
// and RESOLVE_NO_MAGICLINKS); where a sandbox refuses openat2, the same rules
// are applied by walking the path one component at a time with O_NOFOLLOW.
// The same machinery opens an absolute path with no link anywhere in it. Next
// to them, the unconfined open for a path taken as the user gave it.
//
// Errors are errno values; EXDEV means "the resolution would leave the root".

#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace vaxo::beneath {

// The text of a refused escape.
inline constexpr std::string_view kOutsideText = "a path led outside of the filesystem";

// The text for an errno value from this layer: EXDEV gives kOutsideText, every
// other code the system's message with " (os error N)".
std::string error_text(int code);

// Opens `path` as a directory handle (read access, links followed). A path that
// names something other than a folder fails with ENOTDIR.
Result<UniqueFd, int> open_root(const std::string& path);

// Creates every missing folder of `relative` beneath `root`. Existing folders
// (and links to folders that stay beneath the root) are fine.
Result<void, int> create_folders(int root, std::string_view relative);

// Opens the file `relative` beneath `root` with `flags` (O_CREAT and `mode` as
// for open(2)). A link in the last component is never followed (ELOOP); links
// in earlier components are followed only while they stay beneath the root.
// O_CLOEXEC is always added.
Result<UniqueFd, int> open_file(int root, std::string_view relative, int flags, mode_t mode);

// Opens the absolute `path` as a file with `flags`, refusing a symbolic link in
// any of its components (ELOOP) and never leaving "/"; nothing is created.
Result<UniqueFd, int> open_file_without_links(std::string_view path, int flags);

// Tests only: resolve by the component walk even where openat2 works.
void force_component_walk_for_test(bool forced);

}  // namespace vaxo::beneath

namespace vaxo {

// Opens `path` as given, with no root: relative paths against the current
// folder, links followed as `flags` allow (open(2) with O_CREAT and `mode`).
// O_CLOEXEC is always added; a path holding NUL fails with EINVAL.
Result<UniqueFd, int> open_path(const std::string& path, int flags, mode_t mode = 0);

}  // namespace vaxo
