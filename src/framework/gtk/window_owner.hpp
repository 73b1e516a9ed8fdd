#pragma once
// Internal: what a web window needs from the application that owns it, so
// that the window knows this interface and not the application (AppImpl
// implements it). Main thread only, except resources().

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

#include "framework/host/app.hpp"
#include "framework/ipc/outbox.hpp"

namespace vaxo {

class WebWindow;

class WindowOwner {
 public:
  virtual ~WindowOwner() = default;

  // What a window is built with.
  virtual const ChannelLimits& window_channel_limits() const = 0;
  // Whether the main window's pages go through the page extension, given the
  // window's own choice (none: the application's).
  virtual bool window_uses_page_extension(std::optional<bool> window_choice) const = 0;
  virtual const std::string& window_bridge_script() const = 0;
  virtual WebKitWebContext* web_context() const = 0;
  // Gives a new window its menu bar (the application's, or a page's in its place).
  virtual void give_menu_bar(WebWindow& window) = 0;

  // What a window reports.
  virtual ResourceTable& window_resources() = 0;  // any thread
  virtual void window_destroyed(WebWindow& window) = 0;
  virtual void handle_page_message(WebWindow& window, std::string_view raw) = 0;
  virtual void page_load(const PageLoadEvent& event) = 0;
  virtual void web_process_terminated(const std::string& label, const std::string& reason) = 0;
};

}  // namespace vaxo
