#include "framework/host/window.hpp"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

#include "framework/gtk/web_window.hpp"
#include "framework/main_thread.hpp"
#include "support/startup_id.hpp"

namespace vaxo {

namespace {

class WebCallingWindow final : public CallingWindow {
 public:
  WebCallingWindow(std::string label, std::weak_ptr<WebWindow> window)
      : label_(std::move(label)), window_(std::move(window)) {}
  std::string label() const override { return label_; }
  std::optional<std::string> current_url() const override {
    auto w = window_.lock();
    return w ? w->committed_url() : std::nullopt;
  }

 private:
  std::string label_;
  std::weak_ptr<WebWindow> window_;
};

std::string gone(const std::string& label) { return fmt::format("window {} no longer exists", label); }
constexpr const char* kLoopGone = "the main loop is not running";

// The X server time at the end of a startup id ("..._TIME<decimal>"), the
// form GTK and the launchers use; none for other ids and activation tokens.
std::optional<guint32> startup_id_time(std::string_view id) {
  const auto at = id.rfind("_TIME");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = id.substr(at + 5);
  guint32 time = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty() || time == 0) return std::nullopt;
  return time;
}

}  // namespace

WindowHandle::WindowHandle(std::string label, std::weak_ptr<WebWindow> window)
    : label_(std::move(label)), window_(std::move(window)) {}

std::optional<std::string> WindowHandle::url() const {
  auto w = window_.lock();
  return w ? w->committed_url() : std::nullopt;
}

template <class F>
Status WindowHandle::on_window(F fn) const {
  auto result = run_on_main_thread_and_wait([weak = window_, label = label_, fn = std::move(fn)]() -> Status {
    auto w = weak.lock();
    if (!w || !w->alive() || !w->native_window()) return err(gone(label));
    return fn(*w);
  });
  if (!result) return err(kLoopGone);
  return std::move(*result);
}

Status WindowHandle::navigate(const std::string& url) const {
  return on_window([url](WebWindow& w) -> Status {
    webkit_web_view_load_uri(w.web_view(), url.c_str());
    return {};
  });
}

Status WindowHandle::show() const {
  return on_window([](WebWindow& w) -> Status {
    gtk_widget_show(GTK_WIDGET(w.native_window()));
    return {};
  });
}

Status WindowHandle::unminimize() const {
  return on_window([](WebWindow& w) -> Status {
    gtk_window_deiconify(w.native_window());
    return {};
  });
}

Status WindowHandle::set_focus(const std::string& startup_id) const {
  return on_window([startup_id](WebWindow& w) -> Status {
    GtkWindow* window = w.native_window();
    if (!is_acceptable_startup_id(startup_id)) {
      gtk_window_present(window);
      return {};
    }
    // Sets _NET_STARTUP_ID and the user time on X11, the activation token on
    // Wayland; then the window is presented with the id's own time, when it
    // has one, rather than this process's last input.
    gtk_window_set_startup_id(window, startup_id.c_str());
    if (auto time = startup_id_time(startup_id)) gtk_window_present_with_time(window, *time);
    else gtk_window_present(window);
    return {};
  });
}


CallingWindowRef WindowHandle::calling_window() const {
  return std::make_shared<WebCallingWindow>(label_, window_);
}

}  // namespace vaxo
