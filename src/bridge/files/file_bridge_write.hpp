#pragma once
// The file bridge's write and append: the request's content (text, or Base64
// when asked) put into a file, replacing it or added to its end, creating the
// file and its missing folders. With a project folder ("allowed_root") the
// write is confined to it: both paths must be absolute, the path must lie
// beneath the folder (compared component by component, no ".."), and every
// folder creation and the file's opening are resolved beneath a handle of the
// folder, so neither ".." nor a link can lead outside. The last component is
// never followed when it is a link, and only regular files are written.
// Blocking: run off the UI thread.

#include <optional>
#include <string>
#include <string_view>

#include "bridge/files/file_bridge_records.hpp"
#include "support/result.hpp"

namespace vaxo {

// The "file_write" (append false) and "file_append" (append true) operations:
// Base64 (without an update-gate slot), then write_desktop_file.
Status write_desktop_file_request(const FileWriteRequest& request, bool append);

// Writes `bytes` to `path` holding an update-gate slot throughout.
Status write_desktop_file(const std::string& path, const std::optional<std::string>& allowed_root,
                          std::string_view bytes, bool append);

}  // namespace vaxo
