/*
 * Decides whether a chat may raise a desktop notification, shows it, and turns a click on it into
 * an event for the page. The chat identifier leaves in the notification's extra data and is read
 * back under the same key, and both directions check it with the same rule. Registration at
 * start-up has to succeed first; until then the permission reads as unavailable and a valid
 * request answers false.
 */
#include "shell/agent/notifications.hpp"

#include <system_error>
#include <vector>

#include "framework/main_thread.hpp"
#include "bridge/origins.hpp"
#include "support/logger.hpp"
#include "support/utf8.hpp"

namespace vaxo {

std::atomic<bool> agent_notifications_ready{false};

std::string_view notification_permission_name(NotificationPermission permission) {
  switch (permission) {
    case NotificationPermission::Granted: return "granted";
    case NotificationPermission::Denied: return "denied";
    case NotificationPermission::Unavailable: break;
  }
  return "unavailable";
}

bool is_valid_chat_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxChatIdBytes || id == "." || id == "..") return false;
  // Has to come before the byte scan, which takes 0xC2 for the lead byte of a two-byte character:
  // U+0085 is C2 85 and is refused, U+00A9 is C2 A9 and passes.
  if (!utf8_valid(id)) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const auto b = static_cast<unsigned char>(id[i]);
    if (b < 0x20 || b == 0x7F || b == '#' || b == '/' || b == '?' || b == '\\') return false;
    // U+0080 to U+009F: 0xC2 followed by 0x80..0x9F.
    if (b == 0xC2 && i + 1 < id.size() && static_cast<unsigned char>(id[i + 1]) <= 0x9F) return false;
  }
  return true;
}

// Splits on both separators and drops empty parts, so a doubled slash changes nothing.
// "/home/u/app/target/release/vaxo" gives six parts, of which the fifth is "release" and the
// fourth "target": true. With another folder between those two the answer is false.
bool is_development_build_folder(const std::filesystem::path& executable) {
  const std::string path = executable.string();
  // The parts are views into `path`, which has to outlive them.
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto cut = rest.find_first_of("/\\");
    std::string_view part = rest.substr(0, cut);
    if (!part.empty()) parts.push_back(part);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  // The executable's own name goes; its folder's last two components count.
  if (parts.size() < 3) return false;
  const auto last = parts[parts.size() - 2];
  return parts[parts.size() - 3] == "target" && (last == "debug" || last == "release");
}

NotificationPermission notification_permission_state(const App& app) {
  if (!agent_notifications_ready.load()) return NotificationPermission::Unavailable;
  std::error_code ec;
  // When the link cannot be read, the folder check is skipped and the desktop's setting still
  // decides.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && !executable.empty() && is_development_build_folder(executable))
    return NotificationPermission::Unavailable;

  auto plugin = app.try_state<NotificationPlugin>();
  if (!plugin) return NotificationPermission::Unavailable;
  // The desktop's setting is read on the main thread; every bus question
  // there is bounded by a short time-out.
  auto setting = run_on_main_thread_and_wait([plugin] { return plugin->setting(); });
  if (!setting) return NotificationPermission::Unavailable;
  switch (*setting) {
    case NotificationSetting::Enabled: return NotificationPermission::Granted;
    case NotificationSetting::Disabled: return NotificationPermission::Denied;
    case NotificationSetting::Unavailable: break;
  }
  return NotificationPermission::Unavailable;
}

Result<NotificationPermission> agent_notification_permission(const App& app, const CallingWindow& window) {
  if (!is_trusted_main_page(window)) return err(std::string(kNotificationsUnavailableForPage));
  return notification_permission_state(app);
}

Result<bool> show_agent_input_notification(const App& app, const CallingWindow& window, std::string_view chat_id) {
  // A wrong page and a bad identifier share one error. The conditions below answer false instead,
  // so the page can tell a malformed request from a notification that was merely not shown.
  if (!is_trusted_main_page(window) || !is_valid_chat_id(chat_id)) return err(std::string(kInvalidNotificationRequest));
  if (notification_permission_state(app) != NotificationPermission::Granted) return false;
  // The user is already looking at the program.
  if (app.any_window_focused()) return false;
  auto plugin = app.try_state<NotificationPlugin>();
  if (!plugin) return false;
  Json extra = Json::object();
  extra[std::string(kAgentInputChatIdKey)] = std::string(chat_id);
  // Why the service refused is not logged: the page only learns false.
  return static_cast<bool>(plugin->show(std::string(kAgentInputTitle), std::move(extra)));
}

void handle_notification_action(App& app, const NotificationActionEvent& event) {
  if (event.action_id != kNotificationTapAction || !event.extra || !event.extra->is_object()) return;
  const Json* chat = find_field(*event.extra, kAgentInputChatIdKey);
  if (!chat || !chat->is_string()) return;
  const std::string chat_id = chat->get<std::string>();
  // The identifier has been outside this code since the notification was shown, so it is checked
  // again before it reaches the page.
  if (!is_valid_chat_id(chat_id)) return;

  auto main = app.window(kMainWindowLabel);
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus(event.activation_token);

  // The window has already been brought forward; only the event depends on the origin, which is
  // read now because the page may have changed since the notification was shown.
  auto url = main->url();
  if (!url || !is_allowed_page_origin(*url)) return;
  app.emit_to(kMainWindowLabel, kAgentInputOpenEvent, Json(chat_id));
}

void register_agent_notifications(App& app, NotificationPluginOptions options) {
  auto plugin = NotificationPlugin::connect(app, std::move(options));
  if (!plugin) {
    log::warn(kLogTargetNotifications, "Agent input notifications unavailable: {}", plugin.error());
    return;
  }
  (*plugin)->add_action_listener(handle_notification_action);
  app.manage(*plugin);
  // Raised last, so whoever reads it as true finds the plugin managed and its listener in place.
  agent_notifications_ready.store(true);
}

}  // namespace vaxo
