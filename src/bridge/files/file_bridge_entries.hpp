#pragma once
// File-bridge operations on single entries: stat, list and remove. Each takes
// its typed request and yields its typed answer or an error text.
// Paths are used as given (relative ones against the current folder); no
// confinement applies. Blocking: run off the UI thread.

#include <string>
#include <string_view>

#include <vector>

#include "bridge/files/file_bridge_records.hpp"
#include "support/result.hpp"

namespace vaxo {

// Kind "file" with the size for a regular file (links followed), "not_file"
// for anything else that exists, and "missing" when nothing is there.
Result<FileStatAnswer> stat_desktop_file(const FileStatRequest& request);

// The names in the order the system enumerates the folder; names that are
// not valid UTF-8 are converted with U+FFFD replacements.
Result<std::vector<std::string>> list_desktop_directory(const FileListRequest& request);

// Removes a file, a link (never what it points to) or a folder with everything
// beneath it. The caller holds an update-gate slot throughout, taken before
// the request is decoded: while an installation is admitted even a malformed
// request gets the gate's answer.
Status remove_desktop_path(const FileRemoveRequest& request);

}  // namespace vaxo
