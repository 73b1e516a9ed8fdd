#pragma once
// A D-Bus connection of our own rather than GLib's shared bus singleton, which
// ends the process when the bus goes away and outlives its users. Closing it
// is the owner's business; a lost bus never ends the program.

#include <gio/gio.h>

#include <optional>
#include <string>

#include "platform/glib_ref.hpp"
#include "support/result.hpp"

namespace vaxo {

struct PrivateBusError {
  enum class Step { Address, Connection };  // finding the bus, or connecting to it
  Step step = Step::Address;
  std::string message;  // GLib's text
};

// Connects to `address`, or to the address of `bus` when none is given, as a
// client of a message bus (authenticated, registered with the bus).
Result<GObjectPtr<GDBusConnection>, PrivateBusError> connect_private_bus(GBusType bus,
                                                                         const std::optional<std::string>& address);

}  // namespace vaxo
