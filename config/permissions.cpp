/*
 * Holds the permission manifests of the program, the framework core and the plugins as constant
 * tables and expands them into the form used to resolve access. Each row of kManifests points at
 * the lists above it; build_manifest turns a row into permission entries and an optional default
 * group, and build_manifests collects the results by key. The remaining functions answer from the
 * same tables, so an added command or permission reaches them too. Because the tables are
 * constexpr, views into them stay valid for the whole run.
 */
#include "config/permissions.hpp"

#include <algorithm>
#include <span>
#include <utility>

namespace vaxo {
namespace {

// The manifests are written here compactly: most permissions are plain pairs
// ("allow-x" allows command x, "deny-x" denies it), listed once by command;
// the few permissions of other forms are listed in full. Building expands them.

struct OtherPermission {
  std::string_view identifier;
  std::span<const std::string_view> allow;
  std::span<const std::string_view> deny;
  std::span<const std::string_view> scope_urls;  // allowed {"url": …} values; empty: none
};

// One manifest before expansion. A row with c pair commands and o others gives 2c + o permissions:
// dialog has 3 and 4, so 10.
struct ManifestTable {
  std::string_view key;
  bool has_default_group;
  // Members are permission identifiers or, for core, the groups of other manifests. Nothing here
  // checks them against the other lists, so a misspelt name still compiles.
  std::span<const std::string_view> default_members;
  // Command names use underscores, while the identifiers in the groups write the same words with
  // hyphens, as in get_by_id and allow-get-by-id.
  std::span<const std::string_view> pair_commands;
  std::span<const OtherPermission> others;
};

// The program's own manifest: four permissions over its 29 commands.
constexpr std::string_view kAppAgentInputNotifications[] = {
    "agent_notification_permission", "show_agent_input_notification",
};
// The largest of the four, with 24 of the 29 commands. They are allowed together or not at all, as
// none of them has a permission of its own in this manifest.
constexpr std::string_view kAppDesktopCommandBridge[] = {
    "get_environment_id", "get_dev_auth_port", "prepare_desktop_auth_state", "pick_local_files",
    "save_file_with_dialog", "save_binary_file_with_dialog", "open_downloads_folder", "get_local_file_metadata",
    "write_generated_text_attachment", "read_generated_text_attachment", "remove_generated_text_attachment",
    "read_local_file", "read_local_preview_file", "authorized_desktop_file_request", "probe_desktop_file_bridge",
    "get_desktop_os_info", "get_command_stdin_support", "execute_authorized_stream_command",
    "cancel_stream_command", "execute_authorized_pty_create", "execute_authorized_pty_input",
    "execute_authorized_pty_resize", "execute_authorized_pty_kill", "execute_pty_kill",
};
constexpr std::string_view kAppKeepAwakeSetting[] = {
    "get_keep_awake_enabled", "set_keep_awake_enabled",
};
constexpr std::string_view kAppOpenVaxoChat[] = {
    "open_vaxo_chat",
};
// The identifiers come from named constants rather than text in place, and all four entries only
// allow: their deny and scope lists are empty.
constexpr OtherPermission kAppPermissions[] = {
    {kAllowAgentInputNotifications, kAppAgentInputNotifications, {}, {}},
    {kAllowDesktopCommandBridge, kAppDesktopCommandBridge, {}, {}},
    {kAllowKeepAwakeSetting, kAppKeepAwakeSetting, {}, {}},
    {kAllowOpenVaxoChat, kAppOpenVaxoChat, {}, {}},
};

// The framework core as a whole: its default group gathers the nine parts' groups.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
    "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default",
};

// The framework core's parts and the plugins: default groups (stored order)
// and the commands that have an allow/deny pair (stored order of the pairs).
constexpr std::string_view kCoreAppDefault[] = {
    "allow-version", "allow-name", "allow-toolkit-version", "allow-identifier", "allow-bundle-type", "allow-register-listener",
    "allow-remove-listener", "allow-supports-multiple-windows",
};

// Only 8 of these 16 commands are in the default group; app_hide, exit and remove_data_store are
// among those that need a permission named separately.
constexpr std::string_view kCoreAppPairs[] = {
    "app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
    "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
    "set_dock_visibility", "supports_multiple_windows", "toolkit_version", "version",
};

constexpr std::string_view kCoreEventDefault[] = {
    "allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to",
};

constexpr std::string_view kCoreEventPairs[] = {
    "emit", "emit_to", "listen", "unlisten",
};

constexpr std::string_view kCoreImageDefault[] = {
    "allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size",
};

constexpr std::string_view kCoreImagePairs[] = {
    "from_bytes", "from_path", "new", "rgba", "size",
};

// Names all 22 menu commands, so a command added to the pairs must be added here too if the group
// is to keep covering everything.
constexpr std::string_view kCoreMenuDefault[] = {
    "allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove", "allow-remove-at",
    "allow-items", "allow-get", "allow-popup", "allow-create-default", "allow-set-as-app-menu",
    "allow-set-as-window-menu", "allow-text", "allow-set-text", "allow-is-enabled", "allow-set-enabled",
    "allow-set-accelerator", "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked", "allow-set-checked", "allow-set-icon",
};

constexpr std::string_view kCoreMenuPairs[] = {
    "append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup",
    "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
    "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
    "set_text", "text",
};

constexpr std::string_view kCorePathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
    "allow-extname", "allow-basename", "allow-is-absolute",
};

constexpr std::string_view kCorePathPairs[] = {
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
};

constexpr std::string_view kCoreResourcesDefault[] = {
    "allow-close",
};

constexpr std::string_view kCoreTrayDefault[] = {
    "allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
    "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
    "allow-set-icon-as-template", "allow-set-icon-with-as-template", "allow-set-show-menu-on-left-click",
};

constexpr std::string_view kCoreTrayPairs[] = {
    "get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
    "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
    "set_visible",
};

constexpr std::string_view kCoreWebviewDefault[] = {
    "allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
    "allow-internal-toggle-devtools",
};

constexpr std::string_view kCoreWebviewPairs[] = {
    "clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
    "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
    "set_webview_background_color", "set_webview_focus", "set_webview_position", "set_webview_size",
    "set_webview_zoom", "webview_close", "webview_hide", "webview_position", "webview_show", "webview_size",
};

// Names such as close, set_size and start_dragging appear only among the pairs below, so this
// group does not grant them.
constexpr std::string_view kCoreWindowDefault[] = {
    "allow-get-all-windows", "allow-scale-factor", "allow-inner-position", "allow-outer-position",
    "allow-inner-size", "allow-outer-size", "allow-is-fullscreen", "allow-is-minimized",
    "allow-is-maximized", "allow-is-focused", "allow-is-decorated", "allow-is-resizable",
    "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable", "allow-is-visible",
    "allow-is-enabled", "allow-title", "allow-current-monitor", "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors", "allow-cursor-position", "allow-theme",
    "allow-is-always-on-top", "allow-activity-name", "allow-scene-identifier",
    "allow-internal-toggle-maximize",
};

constexpr std::string_view kCoreWindowPairs[] = {
    "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
    "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
    "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
    "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible",
    "maximize", "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
    "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
    "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label", "set_closable",
    "set_content_protected", "set_cursor_grab", "set_cursor_icon", "set_cursor_position",
    "set_cursor_visible", "set_decorations", "set_effects", "set_enabled", "set_focus", "set_focusable",
    "set_fullscreen", "set_fullscreen_on_monitor", "set_icon", "set_ignore_cursor_events", "set_max_size",
    "set_maximizable", "set_min_size", "set_minimizable", "set_overlay_icon", "set_position",
    "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
    "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
    "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
    "toggle_maximize", "unmaximize", "unminimize",
};

// Of the four commands only get_current is in the group; register and unregister need permissions
// of their own.
constexpr std::string_view kDeepLinkDefault[] = {
    "allow-get-current",
};

constexpr std::string_view kDeepLinkPairs[] = {
    "get_current", "is_registered", "register", "unregister",
};

constexpr std::string_view kDialogDefault[] = {
    "allow-message", "allow-save", "allow-open",
};

constexpr std::string_view kDialogPairs[] = {
    "message", "open", "save",
};

constexpr std::string_view kNotificationDefault[] = {
    "allow-is-permission-granted", "allow-request-permission", "allow-notify", "allow-register-action-types",
    "allow-register-listener", "allow-remove-listener", "allow-cancel", "allow-get-pending",
    "allow-remove-active", "allow-get-active", "allow-check-permissions", "allow-show", "allow-batch",
    "allow-list-channels", "allow-delete-channel", "allow-create-channel", "allow-permission-state",
};

constexpr std::string_view kNotificationPairs[] = {
    "batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
    "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
    "register_listener", "remove_active", "remove_listener", "request_permission", "show",
};

// The last member has no command behind it: it is the scope-only permission from kOpenerOthers.
// open_path is among the pairs but not in this group.
constexpr std::string_view kOpenerDefault[] = {
    "allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls",
};

constexpr std::string_view kOpenerPairs[] = {
    "open_path", "open_url", "reveal_item_in_dir",
};

constexpr std::string_view kOsDefault[] = {
    "allow-arch", "allow-exe-extension", "allow-family", "allow-locale", "allow-os-type", "allow-platform",
    "allow-version",
};

constexpr std::string_view kOsPairs[] = {
    "arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version",
};

constexpr std::string_view kProcessDefault[] = {
    "allow-exit", "allow-restart",
};

constexpr std::string_view kProcessPairs[] = {
    "exit", "restart",
};

// Grants open alone; execute, spawn, kill and stdin_write each need a permission named outside
// this group.
constexpr std::string_view kShellDefault[] = {
    "allow-open",
};

constexpr std::string_view kShellPairs[] = {
    "execute", "kill", "open", "spawn", "stdin_write",
};

constexpr std::string_view kUpdaterDefault[] = {
    "allow-check", "allow-download", "allow-install", "allow-download-and-install",
};

constexpr std::string_view kUpdaterPairs[] = {
    "check", "download", "download_and_install", "install",
};

constexpr std::string_view kCoreResourcesPairs[] = {
    "close",
};

// Plugins' permissions of other forms.
constexpr std::string_view kMessage[] = {"message"};
// ask and confirm are not commands of their own here: all four entries act on message. allow-ask
// therefore allows the same command as allow-message, and deny-confirm denies that shared command
// rather than a separate one.
constexpr OtherPermission kDialogOthers[] = {
    {"allow-ask", kMessage, {}, {}},
    {"allow-confirm", kMessage, {}, {}},
    {"deny-ask", {}, kMessage, {}},
    {"deny-confirm", {}, kMessage, {}},
};
constexpr std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};
// Names no command, so by itself it contributes only URL values; in the default group it stands
// beside allow-open-url.
constexpr OtherPermission kOpenerOthers[] = {
    {"allow-default-urls", {}, {}, kOpenerDefaultUrls},
};

// The row order is what manifest_build_order reports. The program's row is the only one without a
// default group, and core is the only one with a group but no permissions, since its members point
// to the nine rows after it.
constexpr ManifestTable kManifests[] = {
    {kAppManifestKey, false, {}, {}, kAppPermissions},
    {"core", true, kCoreDefault, {}, {}},
    {"core:app", true, kCoreAppDefault, kCoreAppPairs, {}},
    {"core:event", true, kCoreEventDefault, kCoreEventPairs, {}},
    {"core:image", true, kCoreImageDefault, kCoreImagePairs, {}},
    {"core:menu", true, kCoreMenuDefault, kCoreMenuPairs, {}},
    {"core:path", true, kCorePathDefault, kCorePathPairs, {}},
    {"core:resources", true, kCoreResourcesDefault, kCoreResourcesPairs, {}},
    {"core:tray", true, kCoreTrayDefault, kCoreTrayPairs, {}},
    {"core:webview", true, kCoreWebviewDefault, kCoreWebviewPairs, {}},
    {"core:window", true, kCoreWindowDefault, kCoreWindowPairs, {}},
    {"deep-link", true, kDeepLinkDefault, kDeepLinkPairs, {}},
    {"dialog", true, kDialogDefault, kDialogPairs, kDialogOthers},
    {"notification", true, kNotificationDefault, kNotificationPairs, {}},
    {"opener", true, kOpenerDefault, kOpenerPairs, kOpenerOthers},
    {"os", true, kOsDefault, kOsPairs, {}},
    {"process", true, kProcessDefault, kProcessPairs, {}},
    {"shell", true, kShellDefault, kShellPairs, {}},
    {"updater", true, kUpdaterDefault, kUpdaterPairs, {}},
};

// Copies the texts, so the manifests own their strings and do not refer back to the tables.
std::vector<std::string> to_strings(std::span<const std::string_view> views) {
  return {views.begin(), views.end()};
}

PermissionEntry plain_entry(std::string identifier, std::vector<std::string> allow, std::vector<std::string> deny) {
  PermissionEntry e;
  e.identifier = std::move(identifier);
  e.commands_allow = std::move(allow);
  e.commands_deny = std::move(deny);
  return e;
}

// Expands one row in three steps: the group if there is one, the entries in table order, then a
// sorted insertion.
PermissionManifest build_manifest(const ManifestTable& table) {
  PermissionManifest manifest;
  if (table.has_default_group) {
    manifest.default_group = PermissionGroup{"default", "", to_strings(table.default_members)};
  }

  std::vector<PermissionEntry> entries;
  // Each command gives two entries that differ in which list holds it: emit_to yields one that
  // allows emit_to and one that denies it.
  for (std::string_view command : table.pair_commands) {
    entries.push_back(plain_entry(allow_permission_id(command), {std::string(command)}, {}));
    entries.push_back(plain_entry(deny_permission_id(command), {}, {std::string(command)}));
  }
  for (const OtherPermission& other : table.others) {
    PermissionEntry e = plain_entry(std::string(other.identifier), to_strings(other.allow), to_strings(other.deny));
    // Skipped when there are no URLs, so the scope keeps its default state instead of being given
    // an empty list.
    if (!other.scope_urls.empty()) {
      std::vector<Json> values;
      for (std::string_view url : other.scope_urls) {
        Json value = Json::object();
        value["url"] = std::string(url);
        values.push_back(std::move(value));
      }
      e.scope.allow = std::move(values);
    }
    entries.push_back(std::move(e));
  }
  // Inserted in ascending order of identifier, as the map stores them.
  std::sort(entries.begin(), entries.end(),
            [](const PermissionEntry& a, const PermissionEntry& b) { return a.identifier < b.identifier; });
  // For process the sorted order is allow-exit, allow-restart, deny-exit, deny-restart, although
  // the loop above made them command by command.
  for (PermissionEntry& e : entries) {
    // The identifier is copied, not moved out, because the entry stored under it must still carry
    // its own.
    std::string id = e.identifier;
    insert_permission(manifest, std::move(id), std::move(e));
  }
  return manifest;
}

}  // namespace

// Every call expands all 19 rows again, so a caller that asks often should keep the result, as
// is_program_command does with its names.
ManifestMap build_manifests() {
  ManifestMap map;
  for (const ManifestTable& table : kManifests) insert_manifest(map, std::string(table.key), build_manifest(table));
  return map;
}

// Gives the keys in row order, independent of how the map arranges them. The list is built on the
// first call, which C++ makes thread safe, and later calls return the same vector.
const std::vector<std::string_view>& manifest_build_order() {
  static const std::vector<std::string_view> order = [] {
    std::vector<std::string_view> keys;
    for (const ManifestTable& table : kManifests) keys.push_back(table.key);
    return keys;
  }();
  return order;
}

// Reads the constant rows directly, without expanding anything, and returns the four identifiers
// in the order written. The vector is new on each call, but its views refer to the constants and
// outlive it.
std::vector<std::string_view> program_permissions() {
  std::vector<std::string_view> ids;
  for (const OtherPermission& permission : kAppPermissions) ids.push_back(permission.identifier);
  return ids;
}

// Looks for an exact match among the commands the program's own manifest allows: read_local_file
// is found, while read_local, an empty key or a plugin command such as spawn is not.
bool is_program_command(std::string_view key) {
  // Allocated once and not freed, so the list outlives the destruction of static objects and late
  // callers can still use it.
  static const std::vector<std::string>* names = [] {
    auto* list = new std::vector<std::string>;
    const ManifestMap manifests = build_manifests();
    // The key must remain a row in kManifests, because at throws when it is missing. The names are
    // copied since the manifests are destroyed when this block ends.
    for (const auto& [id, entry] : manifests.at(std::string(kAppManifestKey)).permissions) {
      list->insert(list->end(), entry.commands_allow.begin(), entry.commands_allow.end());
    }
    // The names arrive grouped by permission, but the binary search below needs them in ascending
    // order.
    std::sort(list->begin(), list->end());
    return list;
  }();
  return std::binary_search(names->begin(), names->end(), key);
}

}  // namespace vaxo
