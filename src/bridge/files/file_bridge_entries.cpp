/*
 * Looks up, lists and removes single paths through the platform helpers, turning every failure
 * into a text for the page. Each operation first refuses a path holding a NUL byte, then makes one
 * platform call and maps its result. The operations share no state, so each can run on its own.
 */
#include "bridge/files/file_bridge_entries.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "bridge/files/file_bridge_records.hpp"
#include "bridge/files/file_texts.hpp"
#include "platform/file_names.hpp"
#include "platform/folder_tree.hpp"
#include "support/json.hpp"
#include "support/utf8.hpp"

namespace vaxo {

Result<FileStatAnswer> stat_desktop_file(const FileStatRequest& request) {
  const std::string& path = request.path;
  if (posix_path::has_nul(path)) return err(file_texts::failed(file_texts::kMetadataError, file_texts::kNulInPath));
  FileStatAnswer answer{path, "missing", std::nullopt};
  auto info = path_status(path);
  if (!info.ok()) {
    // Only these two codes mean "missing"; another failure, such as EACCES on a folder along the
    // way, is an error, because the entry may well exist.
    const int code = info.error().code;
    // Not found: the entry, a folder on the way, or a file standing where the
    // way needs a folder. A dangling link lands here too.
    if (code != ENOENT && code != ENOTDIR) return err(file_texts::failed(file_texts::kMetadataError, code));
  } else if (S_ISREG(info->st_mode)) {
    answer.kind = "file";
    answer.size_bytes = static_cast<std::uint64_t>(info->st_size);
  } else {
    answer.kind = "not_file";
  }
  return answer;
}

Result<std::vector<std::string>> list_desktop_directory(const FileListRequest& request) {
  const std::string& path = request.path;
  if (posix_path::has_nul(path)) return err(file_texts::failed(file_texts::kReadDirError, file_texts::kNulInPath));
  auto listed = list_folder_names(path);
  if (!listed.ok()) {
    // A folder that could not be opened gets one text, and a failure in any other step of the
    // listing another.
    const bool opening = std::string_view(listed.error().operation) == "opendir";
    return err(file_texts::failed(opening ? file_texts::kReadDirError : file_texts::kEntryError, listed.error()));
  }
  std::vector<std::string> names;
  names.reserve(listed->size());
  // The conversion is one-way: a name containing replacements no longer matches the entry on disk,
  // and two different names can come out equal.
  for (const std::string& name : *listed) names.push_back(utf8_lossy(name));
  return names;
}

Status remove_desktop_path(const FileRemoveRequest& request) {
  if (posix_path::has_nul(request.path)) {
    return err(file_texts::failed(file_texts::kRemoveError, file_texts::kNulInPath));
  }
  auto removed = remove_path_tree(request.path);
  if (!removed.ok()) return err(file_texts::failed(file_texts::kRemoveError, removed.error()));
  return {};
}

}  // namespace vaxo
