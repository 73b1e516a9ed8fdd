#pragma once
// The framework's notification plugin: notifications on the desktop's
// notification service under the program's name, icon and desktop entry.
// Each notification is shown with a summary, no body and one action, a click
// on its body; that click comes back to the action listeners as the action
// "tap" with the extra entries the notification was shown with. The page has
// no commands of this plugin: they all answer "not found".
//
// Platform-free header. Listeners run in the main context of the thread that
// connected the plugin (the main thread, in the program).

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/host/app.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace vaxo {

class DesktopNotifications;

inline constexpr std::string_view kNotificationTapAction = "tap";

struct NotificationActionEvent {
  std::string action_id;
  // The notification's extra entries (a JSON object), when it had any.
  std::optional<Json> extra;
  // The service's activation token for this click, to bring a window forward
  // with (WindowHandle::set_focus); empty when the service sent none.
  std::string activation_token;
};

using NotificationActionListener = std::function<void(App&, const NotificationActionEvent&)>;

// Whether the desktop shows the program's notifications.
enum class NotificationSetting { Enabled, Disabled, Unavailable };

struct NotificationPluginOptions {
  // D-Bus address of the bus the notification service is on; absent: the session bus.
  std::optional<std::string> bus_address;
  std::chrono::milliseconds query_timeout{1000};
  std::chrono::milliseconds notify_timeout{5000};
};

class NotificationPlugin final : public Plugin {
 public:
  static constexpr std::string_view kStateTypeName = "vaxo_security_desktop_lib::NotificationPlugin";

  // Connects to the bus; the program's name, desktop entry (its identifier) and
  // icon come from the application's configuration.
  static Result<std::shared_ptr<NotificationPlugin>> connect(const App& app, NotificationPluginOptions options = {});
  ~NotificationPlugin() override;

  std::string name() const override { return "notification"; }

  void add_action_listener(NotificationActionListener listener);

  // Shows a notification titled `title` with no body; `extra` (an object) comes
  // back with its action. Blocks for the service's answer, bounded; any thread.
  Status show(const std::string& title, Json extra);

  // The desktop's answer for this program; a few bounded questions to the bus.
  NotificationSetting setting() const;

  // How many shown notifications are still kept with their extra entries.
  std::size_t kept() const;

 private:
  NotificationPlugin() = default;
  void dispatch(const std::string& action_key, Json extra, std::string activation_token);

  std::optional<App> app_;
  std::unique_ptr<DesktopNotifications> service_;
  mutable std::mutex mutex_;
  std::vector<NotificationActionListener> listeners_;
};

}  // namespace vaxo
