#pragma once
// Windows by label, usable from any thread. Platform-free: a handle reaches
// its window through WindowHost, which the GTK side implements; the handle
// posts that work to the main thread (or does it inline there).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/app_config.hpp"
#include "framework/calling_window.hpp"
#include "support/result.hpp"

namespace vaxo {

class Outbox;

// A navigation or new-window request as the web view reports it: the URL,
// and the user's gesture that started it. Every press of a mouse button or a
// key, or touch, in the view is a new gesture with a larger number, never
// reused in the process; 0 when the engine says no user gesture started the
// request (a script on its own, a timer). A page cannot make gestures: only
// the user's input events do.
struct NavigationRequest {
  std::string url;
  std::uint64_t user_gesture = 0;
};

// A window to create: the configured settings plus optional handlers.
struct WindowOptions {
  WindowConfig config;
  // Every navigation the web view is about to make (also in frames): true lets
  // it go on, false cancels it. None: every navigation goes on.
  std::function<bool(const NavigationRequest& request)> on_navigation;
  // The page asked for a new window (target=_blank, window.open). No window
  // is ever created; the handler decides what to do with the URL.
  std::function<void(const NavigationRequest& request)> on_new_window;
  // The main window's pages are served through the page extension when it
  // loads; false: by script evaluation. None: as the application says.
  std::optional<bool> page_extension;
};

// One native window with its web view, as the core sees it. The label, the
// committed URL and the outbox may be read from any thread; everything else
// is called on the main thread only, and only while alive().
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual const std::string& label() const = 0;
  virtual bool is_main() const = 0;
  // False once the native window is destroyed.
  virtual bool alive() const = 0;
  // The committed main-frame URL (not a load still in progress).
  virtual std::optional<std::string> committed_url() const = 0;
  // The main window's delivery path; null for other windows (they get no IPC).
  virtual const std::shared_ptr<Outbox>& outbox() const = 0;

  virtual void navigate(const std::string& url) = 0;
  virtual void show() = 0;
  virtual void unminimize() = 0;
  // Brings the window forward; `startup_id` as WindowHandle::set_focus says.
  virtual void present(const std::string& startup_id) = 0;
  // Whether the window has the input focus.
  virtual bool focused() const = 0;
};

class WindowHandle {
 public:
  WindowHandle(std::string label, std::weak_ptr<WindowHost> window);

  const std::string& label() const { return label_; }
  // The committed main-frame URL (not a load still in progress). Any thread.
  std::optional<std::string> url() const;

  Status navigate(const std::string& url) const;
  Status show() const;
  Status unminimize() const;
  // Brings the window forward. `startup_id` is the startup id (X11) or
  // activation token (Wayland) of the user's action that asked for it (a
  // launch, a click on a notification): with it a window manager that
  // prevents focus stealing lets the window come forward. An id that is not
  // acceptable (support/startup_id.hpp) is ignored.
  Status set_focus(const std::string& startup_id = {}) const;

  // What a command knows of this window.
  CallingWindowRef calling_window() const;

  // The window itself while it exists (the GTK side reaches its native
  // window through this; commands use the methods above).
  std::shared_ptr<WindowHost> host() const { return window_.lock(); }

 private:
  template <class F>
  Status on_window(F fn) const;

  std::string label_;
  std::weak_ptr<WindowHost> window_;
};

}  // namespace vaxo
