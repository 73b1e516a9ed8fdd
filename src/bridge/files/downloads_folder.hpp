#pragma once
// Opens the user's Downloads folder in the desktop's file manager, through
// the default handler for its file:// URI (no shell, no program named by us).
// Blocking: run off the UI thread.

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vaxo {

// "file://" and the absolute path, every byte outside the unreserved set and
// "/" percent-encoded.
std::string file_uri_of(const std::filesystem::path& absolute);

// `open_downloads_folder`: `folder` is the resolved Downloads folder (absent
// when it cannot be resolved). The resolver's or the opener's error text.
Status open_downloads_folder(const std::optional<std::filesystem::path>& folder);

}  // namespace vaxo
