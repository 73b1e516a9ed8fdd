/*
 * Works out where the user's folders are, from environment variables, GLib's user directories and
 * defaults under home. Each source is used only if it gives an absolute path; otherwise the next
 * one is tried, and nullopt means none was left. The results are paths only: nothing here creates
 * a folder or checks that it exists.
 */
#include "platform/folders.hpp"

#include <glib.h>

#include <cstdlib>
#include <string_view>

namespace vaxo {

namespace {
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty or relative value counts as unset, so a result never depends on the current folder.
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}
std::optional<std::filesystem::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  // With HOME unset, GLib looks the user up in the password database, so a home can still be
  // found.
  const char* home = g_get_home_dir();
  if (home && home[0] == '/') return std::filesystem::path(home);
  return std::nullopt;
}

// With XDG_CACHE_HOME unset or set to "cache", and HOME=/home/u, the cache folder is
// /home/u/.cache.
std::optional<std::filesystem::path> base_folder(const char* variable, const char* below_home) {
  if (auto set = absolute_env(variable)) return set;
  if (auto home = home_folder()) return *home / below_home;
  return std::nullopt;
}

// A user folder as user-dirs.dirs sets it; one it does not set is its usual
// name under home, the name xdg-user-dirs would give it.
std::optional<std::filesystem::path> special_folder(GUserDirectory which, const char* usual_name) {
  // GLib caches the user dirs; reload so that a changed environment is seen.
  g_reload_user_special_dirs_cache();
  // The string belongs to GLib and must not be freed; the path built from it is a copy.
  const char* dir = g_get_user_special_dir(which);
  if (dir && dir[0] == '/') return std::filesystem::path(dir);
  if (auto home = home_folder()) return *home / usual_name;
  return std::nullopt;
}
}  // namespace

std::optional<std::filesystem::path> user_folder(UserFolder which) {
  switch (which) {
    case UserFolder::Home: return home_folder();
    case UserFolder::Data: return base_folder("XDG_DATA_HOME", ".local/share");
    case UserFolder::Config: return base_folder("XDG_CONFIG_HOME", ".config");
    case UserFolder::Cache: return base_folder("XDG_CACHE_HOME", ".cache");
    case UserFolder::State: return base_folder("XDG_STATE_HOME", ".local/state");
    // Has no default under home, so callers must handle nullopt when the variable is not set.
    case UserFolder::Runtime: return absolute_env("XDG_RUNTIME_DIR");
    case UserFolder::Temp: {
      if (auto tmp = absolute_env("TMPDIR")) return tmp;
      return std::filesystem::path("/tmp");
    }
    case UserFolder::Desktop: return special_folder(G_USER_DIRECTORY_DESKTOP, "Desktop");
    case UserFolder::Documents: return special_folder(G_USER_DIRECTORY_DOCUMENTS, "Documents");
    case UserFolder::Downloads: return downloads_folder();
    case UserFolder::Music: return special_folder(G_USER_DIRECTORY_MUSIC, "Music");
    case UserFolder::Pictures: return special_folder(G_USER_DIRECTORY_PICTURES, "Pictures");
    case UserFolder::Videos: return special_folder(G_USER_DIRECTORY_VIDEOS, "Videos");
    case UserFolder::Public: return special_folder(G_USER_DIRECTORY_PUBLIC_SHARE, "Public");
    case UserFolder::Templates: return special_folder(G_USER_DIRECTORY_TEMPLATES, "Templates");
  }
  // Reached only for a value outside the enumerators, since every case returns.
  return std::nullopt;
}

// Reads HOME from the environment alone, without the GLib lookup, so this can be nullopt where
// user_folder(UserFolder::Data) still finds a path.
std::optional<std::filesystem::path> app_data_folder() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data / kBundleIdentifier;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / kBundleIdentifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_folder() {
  return special_folder(G_USER_DIRECTORY_DOWNLOAD, "Downloads");
}

}  // namespace vaxo
