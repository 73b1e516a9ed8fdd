#pragma once
// Agent-input notifications: when an agent in the page needs the user's answer
// while the user works in another program, the page asks for a desktop
// notification; a click on it brings the main window forward and tells the
// page which chat to open.
//
// Nothing is stored per notification on this side: the chat identifier
// travels with the notification (the plugin keeps it) and comes back with the
// click. Nothing about a chat is logged.

#include <atomic>
#include <filesystem>
#include <string_view>

#include "framework/host/app.hpp"
#include "framework/calling_window.hpp"
#include "framework/plugins/notification_plugin.hpp"
#include "support/result.hpp"

namespace vaxo {

inline constexpr std::string_view kAgentInputTitle = "Vaxo Dazorari needs your input";
inline constexpr std::string_view kAgentInputChatIdKey = "agentInputChatId";
inline constexpr std::string_view kAgentInputOpenEvent = "agent-input-notification-open";
inline constexpr std::string_view kInvalidNotificationRequest = "Invalid notification request";
inline constexpr std::string_view kNotificationsUnavailableForPage = "Notifications are unavailable for this page";
inline constexpr std::size_t kMaxChatIdBytes = 256;

// Raised once by the set-up hook when the notification plugin is registered
// and its action listener added; never cleared.
extern std::atomic<bool> agent_notifications_ready;

enum class NotificationPermission { Granted, Denied, Unavailable };

// "granted", "denied" or "unavailable".
std::string_view notification_permission_name(NotificationPermission permission);

// 1 to 256 bytes; not "." or ".."; no control character (below U+0020, or
// U+007F to U+009F); none of '#', '/', '?', '\'. Text that is not valid UTF-8
// never passes.
bool is_valid_chat_id(std::string_view id);

// The executable's folder ends with the components "target" then "debug" or
// "release" (either separator): a development build folder.
bool is_development_build_folder(const std::filesystem::path& executable);

// Unavailable before set-up registered the plugin and from a development build
// folder; otherwise the desktop's setting, read on the main thread (waits for it).
NotificationPermission notification_permission_state(const App& app);

// The page command: "request" is decoded by the caller; its value plays no part.
Result<NotificationPermission> agent_notification_permission(const App& app, const CallingWindow& window);

// The page command: true when a notification for `chat_id` was shown; false
// when notifications are not granted, a window of the program has the focus,
// or the service refused.
Result<bool> show_agent_input_notification(const App& app, const CallingWindow& window, std::string_view chat_id);

// The action listener: a tap on an agent-input notification brings the main
// window forward and, while it shows an allowed origin, sends it the chat
// identifier. Anything else is ignored.
void handle_notification_action(App& app, const NotificationActionEvent& event);

// Set-up: connects the notification plugin, manages it, adds the listener and
// raises the flag. On failure warns and leaves the flag down.
void register_agent_notifications(App& app, NotificationPluginOptions options = {});

}  // namespace vaxo
