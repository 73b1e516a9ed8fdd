/*
 * Asks logind over D-Bus to block sleep and keeps the descriptor it answers with. Acquiring opens
 * a connection, makes one blocking call, takes a duplicate of the descriptor out of the reply and
 * closes the connection again, whether or not the call worked. The descriptor is the only state
 * that lasts between calls, and both release and destruction close it.
 */
#include "platform/power_inhibit.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fmt/format.h>

#include <utility>

#include "platform/glib_ref.hpp"
#include "platform/private_bus.hpp"

namespace vaxo {
LogindPowerInhibitor::LogindPowerInhibitor(LogindInhibitOptions options) : options_(std::move(options)) {}

LogindPowerInhibitor::~LogindPowerInhibitor() = default;

Status LogindPowerInhibitor::acquire() {
  if (fd_) return {};

  auto connected = connect_private_bus(G_BUS_TYPE_SYSTEM, options_.bus_address);
  if (!connected.ok()) {
    const bool address = connected.error().step == PrivateBusError::Step::Address;
    return err(fmt::format("{}: {}", address ? "system bus address" : "bus connection", connected.error().message));
  }
  GObjectPtr<GDBusConnection> connection = std::move(connected.value());
  GErrorPtr error;

  GUnixFDList* raw_fds = nullptr;
  const int timeout_ms = static_cast<int>(options_.call_timeout.count());
  GVariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep", options_.who.c_str(), options_.why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw_fds, nullptr, error.out()));
  // Owned from here on, so the list is freed whichever branch follows; it is null when no
  // descriptors came.
  GObjectPtr<GUnixFDList> fds(raw_fds);
  Status outcome;
  if (!reply) {
    outcome = gerror("Inhibit", error);
  } else {
    // The reply body holds only an index into the descriptor list that travels beside it, so the
    // two must agree: with one descriptor in the list, only index 0 passes.
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get())) {
      outcome = err("Inhibit: the reply carried no descriptor");
    } else {
      // A duplicate with close-on-exec set; the list closes its own copies.
      int fd = g_unix_fd_list_get(fds.get(), index, error.out());
      if (fd < 0) {
        outcome = gerror("Inhibit descriptor", error);
      } else {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        fd_.reset(fd);
      }
    }
  }
  g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
  return outcome;
}

void LogindPowerInhibitor::release() { fd_.reset(); }

}  // namespace vaxo
