/*
 * Takes window actions from the calling thread to the main thread and brings their outcome back.
 * Each action wraps its work in a lambda for on_window, which blocks until the main thread has run
 * it. Reading the URL makes no such trip: the weak reference is locked on the spot and the host
 * asked directly.
 */
#include "framework/host/window.hpp"

#include <fmt/format.h>

#include "framework/main_thread.hpp"
#include "support/startup_id.hpp"

namespace vaxo {

namespace {

class HostCallingWindow final : public CallingWindow {
 public:
  HostCallingWindow(std::string label, std::weak_ptr<WindowHost> window)
      : label_(std::move(label)), window_(std::move(window)) {}
  std::string label() const override { return label_; }
  std::optional<std::string> current_url() const override {
    auto w = window_.lock();
    // An expired window and one with no committed URL both give nullopt, so callers cannot tell
    // them apart.
    return w ? w->committed_url() : std::nullopt;
  }

 private:
  std::string label_;
  std::weak_ptr<WindowHost> window_;
};

std::string window_gone(const std::string& label) { return fmt::format("window {} no longer exists", label); }
constexpr const char* kWindowLoopGone = "the main loop is not running";

}  // namespace

WindowHandle::WindowHandle(std::string label, std::weak_ptr<WindowHost> window)
    : label_(std::move(label)), window_(std::move(window)) {}

std::optional<std::string> WindowHandle::url() const {
  auto w = window_.lock();
  return w ? w->committed_url() : std::nullopt;
}

template <class F>
Status WindowHandle::on_window(F fn) const {
  auto result = run_on_main_thread_and_wait([weak = window_, label = label_, fn = std::move(fn)]() -> Status {
    auto w = weak.lock();
    // Tested on the main thread just before use: the window may go while the work is queued, and a
    // host object can outlast its native window.
    if (!w || !w->alive()) return err(window_gone(label));
    fn(*w);
    return {};
  });
  // Two layers of result: an empty outer one means the work never ran, the inner one is its own
  // Status.
  if (!result) return err(kWindowLoopGone);
  return std::move(*result);
}

Status WindowHandle::navigate(const std::string& url) const {
  return on_window([url](WindowHost& w) { w.navigate(url); });
}

Status WindowHandle::show() const {
  return on_window([](WindowHost& w) { w.show(); });
}

Status WindowHandle::unminimize() const {
  return on_window([](WindowHost& w) { w.unminimize(); });
}

Status WindowHandle::set_focus(const std::string& startup_id) const {
  // An id that is not acceptable is ignored: the window comes forward as it would without one.
  std::string id = is_acceptable_startup_id(startup_id) ? startup_id : std::string();
  return on_window([id = std::move(id)](WindowHost& w) { w.present(id); });
}

CallingWindowRef WindowHandle::calling_window() const {
  return std::make_shared<HostCallingWindow>(label_, window_);
}

}  // namespace vaxo
