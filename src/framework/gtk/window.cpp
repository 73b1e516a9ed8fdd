#include "framework/window.hpp"

#include <fmt/format.h>

#include "framework/gtk/web_window.hpp"
#include "framework/main_thread.hpp"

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

Status WindowHandle::set_focus() const {
  return on_window([](WebWindow& w) -> Status {
    gtk_window_present(w.native_window());
    return {};
  });
}


CallingWindowRef WindowHandle::calling_window() const {
  return std::make_shared<WebCallingWindow>(label_, window_);
}

}  // namespace vaxo
