#pragma once
// How the program's one configured window opens. A default-constructed
// MainWindowSettings holds the value a window takes for every member it is not
// given; main_window_settings() is the program's own record.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/app_config.hpp"

namespace vaxo {

inline constexpr std::string_view kProductName = "Orvane Dazorari";
inline constexpr std::string_view kIdentifier = "com.vaxo.security";
// The program's name to the desktop: GLib's program name, the class of every
// window (X11 WM_CLASS, Wayland app id) and the name of its desktop entry
// ("<id>.desktop", whose StartupWMClass it is), so docks match windows to the
// entry and its icon. A development build has an id of its own, as it has an
// entry of its own.
#ifdef VAXO_DEVELOPMENT
inline constexpr std::string_view kDesktopAppId = "com.vaxo.security.development";
#else
inline constexpr std::string_view kDesktopAppId = "com.vaxo.security";
#endif
inline constexpr std::string_view kMainWindowUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36 OrvaneSecurity-Desktop/1.0";
// The title a window gets when its settings give none.
inline constexpr std::string_view kPlaceholderWindowTitle = "Untitled";

// Where a web view opens: an absolute URL, a path of the program's own content,
// or a URL of a custom protocol.
struct WebviewUrl {
  enum class Kind { External, App, CustomProtocol };
  Kind kind = Kind::App;
  std::string value = "index.html";
  bool operator==(const WebviewUrl&) const = default;
};

enum class Theme { Light, Dark };
enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
enum class ScrollBarStyle { Default, FluentOverlay };

struct Color {
  std::uint8_t red = 0, green = 0, blue = 0, alpha = 0;
  bool operator==(const Color&) const = default;
};

struct LogicalPosition {
  double x = 0, y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

// Keeps the window inside the screen: on/off, or a margin to keep free.
struct OverflowMargin {
  std::uint32_t width = 0, height = 0;
  bool operator==(const OverflowMargin&) const = default;
};
using PreventOverflow = std::variant<bool, OverflowMargin>;

// Platform window effects (blur and the like); the program sets none.
struct WindowEffects {
  std::vector<std::string> effects;
  std::optional<std::string> state;
  std::optional<double> radius;
  std::optional<Color> color;
  bool operator==(const WindowEffects&) const = default;
};

struct MainWindowSettings {
  std::string label{kMainWindowLabel};
  bool create = true;
  WebviewUrl url;
  std::optional<std::string> user_agent;
  bool drag_drop_enabled = true;
  bool center = false;
  std::optional<double> x;
  std::optional<double> y;
  double width = 800;
  double height = 600;
  std::optional<double> min_width;
  std::optional<double> min_height;
  std::optional<double> max_width;
  std::optional<double> max_height;
  std::optional<PreventOverflow> prevent_overflow;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  std::string title{kPlaceholderWindowTitle};
  bool fullscreen = false;
  bool focus = true;
  bool focusable = true;
  bool transparent = false;
  bool maximized = false;
  bool visible = true;
  bool decorations = true;
  bool always_on_bottom = false;
  bool always_on_top = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  std::optional<std::string> window_classname;
  bool no_redirection_bitmap = false;
  std::optional<Theme> theme;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  std::optional<LogicalPosition> traffic_light_position;
  bool hidden_title = false;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> additional_browser_args;
  bool shadow = true;
  std::optional<WindowEffects> window_effects;
  bool incognito = false;
  std::optional<std::string> parent;
  std::optional<std::string> proxy_url;
  bool zoom_hotkeys_enabled = false;
  bool browser_extensions_enabled = false;
  bool use_https_scheme = false;
  std::optional<bool> devtools;
  std::optional<Color> background_color;
  std::optional<BackgroundThrottling> background_throttling;
  bool javascript_disabled = false;
  bool allow_link_preview = true;
  bool disable_input_accessory_view = false;
  std::optional<std::filesystem::path> data_directory;
  std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
  ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
  bool limit_navigations_to_app_bound_domains = false;
  std::optional<std::string> activity_name;
  std::optional<std::string> created_by_activity_name;
  std::optional<std::string> requested_by_scene_identifier;
  bool general_autofill_enabled = true;

  bool operator==(const MainWindowSettings&) const = default;
};

// The program's main window: "main" on the start page, 1280 x 800 centred,
// at least 900 x 600, dark, titled with the product name, with its own user agent.
MainWindowSettings main_window_settings();

}  // namespace vaxo

