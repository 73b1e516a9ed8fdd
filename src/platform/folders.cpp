#include "platform/folders.hpp"

#include <glib.h>

#include <cstdlib>
#include <string_view>

namespace vaxo {

namespace {
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return std::filesystem::path(v);
}
}  // namespace

std::optional<std::filesystem::path> app_data_folder() {
  if (auto data = absolute_env("XDG_DATA_HOME")) return *data / kBundleIdentifier;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / kBundleIdentifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> downloads_folder() {
  // GLib caches the user dirs; reload so that a changed environment is seen.
  g_reload_user_special_dirs_cache();
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  if (dir && dir[0] == '/') return std::filesystem::path(dir);
  if (auto home = absolute_env("HOME")) return *home / "Downloads";
  return std::nullopt;
}

}  // namespace vaxo
