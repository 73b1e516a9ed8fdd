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

// The user's folders by the XDG rules: a base folder's variable when it holds
// an absolute path, else its default under $HOME; the user dirs (desktop,
// documents ...) as GLib reads them from user-dirs.dirs, and each one it does
// not set at its usual name under $HOME (~/Desktop, ~/Documents, ~/Downloads,
// ~/Music, ~/Pictures, ~/Public, ~/Templates, ~/Videos). Absent when the
// system does not define it (no $XDG_RUNTIME_DIR, no home folder).
enum class UserFolder {
  Home, Data, Config, Cache, State, Runtime, Temp,
  Desktop, Documents, Downloads, Music, Pictures, Videos, Public, Templates,
};
std::optional<std::filesystem::path> user_folder(UserFolder which);

}  // namespace vaxo
