/*
 * Starts from a default window record and overrides only what the program's main window needs, so
 * the other members keep their defaults.
 */
#include "config/main_window.hpp"

namespace vaxo {

MainWindowSettings main_window_settings() {
  MainWindowSettings w;
  w.user_agent = std::string(kMainWindowUserAgent);
  w.drag_drop_enabled = false;
  w.center = true;
  w.width = 1280;
  w.height = 800;
  w.min_width = 900;
  w.min_height = 600;
  w.title = std::string(kProductName);
  w.theme = Theme::Dark;
  w.background_throttling = BackgroundThrottling::Disabled;
  return w;
}

}  // namespace vaxo
