/*
 * Shows an item in two stages: a D-Bus request to the file manager, then, if that fails for
 * whatever reason, opening the item's parent folder through the opener. Both stages block and work
 * on file URIs, so the path is checked and converted first.
 */
#include "framework/plugins/file_manager.hpp"

#include <gio/gio.h>
#include <sys/stat.h>

#include <cerrno>

#include "framework/plugins/opener.hpp"
#include "platform/file_names.hpp"
#include "platform/glib_ref.hpp"
#include "platform/private_bus.hpp"
#include "support/logger.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

constexpr const char* kFileManagerName = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerPath = "/org/freedesktop/FileManager1";

// ShowItems([uri], "") on a connection of our own, closed after the call.
Status show_items(const std::string& uri, const FileManagerOptions& options) {
  auto connected = connect_private_bus(G_BUS_TYPE_SESSION, options.bus_address);
  if (!connected.ok()) return err(connected.error().message);
  GObjectPtr<GDBusConnection> connection = std::move(connected.value());
  GError* raw = nullptr;
  // The "^as" format reads a C array up to its null entry, so the terminator must stay.
  const char* uris[] = {uri.c_str(), nullptr};
  GVariantPtr reply(g_dbus_connection_call_sync(
      connection.get(), kFileManagerName, kFileManagerPath, kFileManagerName, "ShowItems",
      g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(options.call_timeout.count()), nullptr, &raw));
  // Closed before the reply is examined, so a failed call closes the connection too.
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  if (!reply) return err(error_message(raw));
  return {};
}

Result<std::string> file_uri(const std::string& path) {
  GError* raw = nullptr;
  GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, &raw));
  if (!uri) return err(error_message(raw));
  return std::string(uri.get());
}

}  // namespace

Status reveal_item_in_dir(const std::string& path, const FileManagerOptions& options) {
  // A NUL would end the path early at c_str(), and another item would be shown.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return err("expected an absolute path");
  }
  // Checked before any request, so a missing item is reported as such and does not fall through to
  // opening its folder.
  if (auto found = link_status(path); !found) return err(os_error_text(found.error().code));
  auto uri = file_uri(path);
  if (!uri) return err(uri.error());
  Status shown = show_items(*uri, options);
  if (shown) return {};
  log::info(kLogTarget, "No file manager showed the item ({}); opening its folder", shown.error());
  // The folder that holds the item ("/" for the root itself).
  GCharPtr folder(g_path_get_dirname(path.c_str()));
  auto folder_uri = file_uri(folder.get());
  if (!folder_uri) return err(folder_uri.error());
  // For "/home/a/b.txt" this opens "/home/a"; the opener's result becomes the result of the whole
  // call.
  return open_externally_and_wait(*folder_uri);
}

}  // namespace vaxo
