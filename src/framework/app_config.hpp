#pragma once
// What the framework needs of the compiled-in configuration: the windows to
// create, the built-in content to serve, identity and the default icon. The
// configuration (config/) fills it; the framework reads it. Platform-free.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vaxo {

// Built-in content is served as app://localhost/<path>.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// The label of the main window, the only one the page's commands come from.
inline constexpr std::string_view kMainWindowLabel = "main";

struct WindowConfig {
  std::string label;
  std::string title;
  // A path of the built-in content ("index.html") or an absolute URL.
  std::string url;
  // The web view's size (a menu bar comes on top of it) and its least size.
  int width = 800;
  int height = 600;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool center = false;
  bool dark_theme = false;
  bool resizable = true;
  std::optional<std::string> user_agent;  // none: the engine's own
  bool create = true;                     // created when the event loop is first ready
  // Off: a hidden page keeps its timers and animations at full rate.
  bool background_throttling = true;
};

// One answer of the built-in content scheme.
struct AssetResponse {
  std::string body;                 // decompressed bytes
  std::string mime_type;            // e.g. "text/html"
  std::optional<std::string> csp;   // Content-Security-Policy header for this load
};

// Looks a request path ("/index.html") up in the embedded asset table; absent: 404.
// Called once per request, so a per-load value (a CSP nonce) is fresh every time.
using AssetResolver = std::function<std::optional<AssetResponse>(std::string_view path)>;

struct RgbaImage {
  std::vector<std::uint8_t> rgba;  // tightly packed, rows top first
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct FrameworkConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The program's name to the desktop (see kDesktopAppId): GLib's program
  // name and every window's class. Empty: the identifier.
  std::string desktop_app_id;
  // The desktop app id in force: also the desktop entry's name.
  const std::string& app_id() const { return desktop_app_id.empty() ? identifier : desktop_app_id; }
  // The version of this framework, which is built and released with the program.
  std::string framework_version;
  std::vector<WindowConfig> windows;
  AssetResolver assets;
  std::optional<RgbaImage> default_window_icon;
};

}  // namespace vaxo
