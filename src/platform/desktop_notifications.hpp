#pragma once
// Notifications on the freedesktop notification service
// (org.freedesktop.Notifications) over a private D-Bus connection of our own.
//
// The service carries no data of ours, so the extra entries a notification was
// shown with are kept here under the id the service returned, and handed back
// with its action. An entry goes when the service reports the notification
// closed, when one of its actions is invoked (we never ask for resident
// notifications), or when the id is reused; past `max_kept` entries the oldest
// goes, so a service that never reports closing cannot grow the table.
//
// A service of protocol version 1.2 sends ActivationToken(id, token) just
// before ActionInvoked(id, key); the token is kept with the notification and
// handed over with its action.
//
// Signals are taken only from the current owner of the service's name, on its
// object path, and only for ids in the table; they are delivered in the
// thread-default main context of the thread that connected.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr const char* kNotificationServiceName = "org.freedesktop.Notifications";

struct NotificationImage {
  std::vector<std::uint8_t> rgba;  // tightly packed, rows top first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DesktopNotificationsOptions {
  // D-Bus address of the bus the service is on; absent: the session bus.
  std::optional<std::string> bus_address;
  std::string app_name;
  // The program's desktop entry, without ".desktop" (the "desktop-entry" hint,
  // and the key of the desktop's per-application settings).
  std::string desktop_entry;
  std::optional<NotificationImage> icon;
  // Bound on the questions to the bus (name owner, activatable names, properties).
  std::chrono::milliseconds query_timeout{1000};
  // Bound on Notify (it may start the service).
  std::chrono::milliseconds notify_timeout{5000};
  std::size_t max_kept = 256;
};

struct DesktopNotification {
  std::string summary;
  std::string body;
  // (key, label) pairs; the key "default" is a click on the notification itself.
  std::vector<std::pair<std::string, std::string>> actions;
  Json extra;  // kept with the notification, handed back with its action
};

struct NotificationActionInvoked {
  std::uint32_t id = 0;
  std::string action_key;
  Json extra;
  // The activation token the service sent for this action (ActivationToken,
  // protocol version 1.2, just before ActionInvoked), for bringing a window
  // forward; empty when none came or it was not acceptable
  // (support/startup_id.hpp).
  std::string activation_token;
};

// What the desktop says about showing our notifications.
enum class NotificationServiceState {
  Enabled,
  // The desktop turned them off for this program, or it is in do-not-disturb.
  Disabled,
  // No service owns the name on the bus and none can be started there.
  Unavailable,
};

class DesktopNotifications {
 public:
  using ActionHandler = std::function<void(const NotificationActionInvoked&)>;

  // Connects to the bus and listens for the service's action, activation
  // token and close signals.
  static Result<std::unique_ptr<DesktopNotifications>> connect(DesktopNotificationsOptions options,
                                                                ActionHandler on_action);
  ~DesktopNotifications();
  DesktopNotifications(const DesktopNotifications&) = delete;
  DesktopNotifications& operator=(const DesktopNotifications&) = delete;

  // Shows one notification; blocks for the service's answer (bounded by
  // `notify_timeout`). The id the service gave it, or why it refused.
  Result<std::uint32_t> show(const DesktopNotification& notification);

  // The service's presence on the bus, its do-not-disturb property where it
  // has one, and GNOME's notification settings for the desktop entry where
  // that schema is installed. Each bus question is bounded by `query_timeout`.
  NotificationServiceState service_state() const;

  // How many notifications are kept with their extra entries.
  std::size_t kept() const;

  struct State;

 private:
  explicit DesktopNotifications(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The path of GNOME's per-application notification settings for a desktop
// entry: the entry's id with every character outside [0-9A-Za-z-] made '-',
// in lower case.
std::string gnome_application_settings_path(std::string_view desktop_entry);

}  // namespace vaxo
