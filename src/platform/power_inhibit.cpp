#include "platform/power_inhibit.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace vaxo {
namespace {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GFree {
  void operator()(gchar* p) const { g_free(p); }
};

using ConnectionPtr = std::unique_ptr<GDBusConnection, GObjectUnref>;
using FdListPtr = std::unique_ptr<GUnixFDList, GObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// Takes ownership of a GError and turns it into an error text.
Error gerror(std::string_view what, GError* raw) {
  ErrorPtr e(raw);
  return err(fmt::format("{}: {}", what, e ? e->message : "unknown error"));
}

}  // namespace

LogindPowerInhibitor::LogindPowerInhibitor(LogindInhibitOptions options) : options_(std::move(options)) {}

LogindPowerInhibitor::~LogindPowerInhibitor() = default;

Status LogindPowerInhibitor::acquire() {
  if (fd_) return {};

  GError* raw = nullptr;
  std::string address;
  if (options_.bus_address) {
    address = *options_.bus_address;
  } else {
    CharPtr system(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &raw));
    if (!system) return gerror("system bus address", raw);
    address = system.get();
  }

  // A private connection rather than the shared system-bus singleton: that one
  // ends the process when the bus goes away, and would outlive its use here.
  ConnectionPtr connection(g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &raw));
  if (!connection) return gerror("bus connection", raw);

  GUnixFDList* raw_fds = nullptr;
  const int timeout_ms = static_cast<int>(options_.call_timeout.count());
  VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "sleep", options_.who.c_str(), options_.why.c_str(), "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &raw_fds, nullptr, &raw));
  FdListPtr fds(raw_fds);
  Status outcome;
  if (!reply) {
    outcome = gerror("Inhibit", raw);
  } else {
    gint32 index = -1;
    g_variant_get(reply.get(), "(h)", &index);
    if (!fds || index < 0 || index >= g_unix_fd_list_get_length(fds.get())) {
      outcome = err("Inhibit: the reply carried no descriptor");
    } else {
      // A duplicate with close-on-exec set; the list closes its own copies.
      int fd = g_unix_fd_list_get(fds.get(), index, &raw);
      if (fd < 0) {
        outcome = gerror("Inhibit descriptor", raw);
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
