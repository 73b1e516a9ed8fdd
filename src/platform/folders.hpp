#pragma once
#include <filesystem>
#include <optional>

namespace vaxo {

inline constexpr const char* kBundleIdentifier = "com.vaxo.security";

// $XDG_DATA_HOME when absolute, else $HOME/.local/share (HOME absolute), joined
// with the bundle identifier. Absent when neither is usable. Not created here.
std::optional<std::filesystem::path> app_data_folder();

// The user's Downloads folder (XDG user dirs), absent when it cannot be resolved.
std::optional<std::filesystem::path> downloads_folder();

}  // namespace vaxo
