/*
 * Opens a separate message bus connection, looking up the bus address first when the caller gave
 * none, and tells which of the two steps failed.
 */
#include "platform/private_bus.hpp"

namespace vaxo {

namespace {

using Connected = Result<GObjectPtr<GDBusConnection>, PrivateBusError>;

Connected fail(PrivateBusError::Step step, GError* raw) {
  // Takes ownership, so GLib's error is freed once its text has been copied.
  GErrorPtr error(raw);
  return Connected::failure({step, error ? error->message : "unknown error"});
}

}  // namespace

Connected connect_private_bus(GBusType bus, const std::optional<std::string>& address) {
  GError* raw = nullptr;
  std::string target;
  if (address) {
    // A given address is used without a lookup, so a malformed one is reported as a Connection
    // failure, not an Address one.
    target = *address;
  } else {
    GCharPtr found(g_dbus_address_get_for_bus_sync(bus, nullptr, &raw));
    if (!found) return fail(PrivateBusError::Step::Address, raw);
    target = found.get();
  }
  GObjectPtr<GDBusConnection> connection(g_dbus_connection_new_for_address_sync(
      target.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!connection) return fail(PrivateBusError::Step::Connection, raw);
  g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
  return connection;
}

}  // namespace vaxo
