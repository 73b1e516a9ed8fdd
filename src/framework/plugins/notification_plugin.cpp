/*
 * Connects the app to the desktop's notification service and passes clicks on its notifications to
 * registered listeners. A plugin is usable only once connect has returned it, because showing and
 * querying go through the service connection stored there last. Clicks come back through dispatch,
 * which shares the listener list with add_action_listener under a mutex.
 */
#include "framework/plugins/notification_plugin.hpp"

#include "platform/desktop_notifications.hpp"

namespace vaxo {

NotificationPlugin::~NotificationPlugin() = default;

Result<std::shared_ptr<NotificationPlugin>> NotificationPlugin::connect(const App& app,
                                                                        NotificationPluginOptions options) {
  std::shared_ptr<NotificationPlugin> plugin(new NotificationPlugin());
  // Set before connecting, because dispatch dereferences app_ and a click may arrive as soon as
  // the handler is registered.
  plugin->app_.emplace(app);

  DesktopNotificationsOptions service;
  service.bus_address = std::move(options.bus_address);
  service.app_name = app.config().product_name;
  service.desktop_entry = app.config().app_id();  // the entry's name is the app id
  if (const auto& icon = app.config().default_window_icon)
    service.icon = NotificationImage{icon->rgba, icon->width, icon->height};
  service.query_timeout = options.query_timeout;
  service.notify_timeout = options.notify_timeout;

  // The plugin lives as long as its connection; the handler cannot outlive it.
  NotificationPlugin* self = plugin.get();
  auto connected = DesktopNotifications::connect(std::move(service), [self](const NotificationActionInvoked& action) {
    self->dispatch(action.action_key, action.extra, action.activation_token);
  });
  // On failure the half-built plugin is released here and the caller gets only the error.
  if (!connected) return err(connected.error());
  plugin->service_ = std::move(*connected);
  return plugin;
}

void NotificationPlugin::add_action_listener(NotificationActionListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.push_back(std::move(listener));
}

void NotificationPlugin::dispatch(const std::string& action_key, Json extra, std::string activation_token) {
  // A click on the notification's body is the service's "default" action.
  NotificationActionEvent event;
  event.action_id = action_key == "default" ? std::string(kNotificationTapAction) : action_key;
  // Extra data that is not an object is dropped, and the event keeps its default value.
  if (extra.is_object()) event.extra = std::move(extra);
  event.activation_token = std::move(activation_token);
  std::vector<NotificationActionListener> listeners;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the listeners run without the lock: one of them may add another listener
    // without deadlock, and the new one is first called for the next action.
    listeners = listeners_;
  }
  App app = *app_;
  for (auto& listener : listeners) listener(app, event);
}

Status NotificationPlugin::show(const std::string& title, Json extra) {
  DesktopNotification n;
  n.summary = title;
  // The key must stay "default", which dispatch turns into kNotificationTapAction; another key
  // would reach the listeners unchanged.
  n.actions = {{"default", "Open"}};
  n.extra = std::move(extra);
  auto id = service_->show(n);
  if (!id) return err(id.error());
  return {};
}

NotificationSetting NotificationPlugin::setting() const {
  switch (service_->service_state()) {
    case NotificationServiceState::Enabled: return NotificationSetting::Enabled;
    case NotificationServiceState::Disabled: return NotificationSetting::Disabled;
    // Leaves the switch for the final return, which also covers a value outside the named states.
    case NotificationServiceState::Unavailable: break;
  }
  return NotificationSetting::Unavailable;
}

std::size_t NotificationPlugin::kept() const { return service_->kept(); }

}  // namespace vaxo
