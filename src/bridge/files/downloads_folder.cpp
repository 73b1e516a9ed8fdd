#include "bridge/files/downloads_folder.hpp"

#include <fmt/format.h>

#include "bridge/files/file_texts.hpp"
#include "framework/plugins/opener.hpp"

namespace vaxo {

std::string file_uri_of(const std::filesystem::path& absolute) {
  std::string uri = "file://";
  for (unsigned char c : absolute.string()) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) uri.push_back(static_cast<char>(c));
    else uri += fmt::format("%{:02X}", c);
  }
  return uri;
}

Status open_downloads_folder(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return err(file_texts::kDownloadsUnknown);
  // A folder that is not there would get the file manager's own error, which
  // names a URI and no reason the user can act on.
  std::error_code error;
  if (!std::filesystem::is_directory(*folder, error))
    return err(file_texts::downloads_missing(folder->string()));
  return open_externally_and_wait(file_uri_of(*folder));
}

}  // namespace vaxo
