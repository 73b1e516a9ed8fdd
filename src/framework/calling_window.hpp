#pragma once
// What a command knows of the window that invoked it. Platform-free; the
// framework supplies the web-view implementation, tests a fixed one.

#include <memory>
#include <optional>
#include <string>

namespace vaxo {

class CallingWindow {
 public:
  virtual ~CallingWindow() = default;
  virtual std::string label() const = 0;
  // The web view's current (committed) URL, read on the UI thread. Absent when
  // the window or its web view is gone. May be called from any thread; must not
  // be called on the UI thread while it waits for a worker.
  virtual std::optional<std::string> current_url() const = 0;
};

using CallingWindowRef = std::shared_ptr<const CallingWindow>;

// A window with a fixed label and URL (tests and non-UI callers).
class FixedCallingWindow : public CallingWindow {
 public:
  FixedCallingWindow(std::string label, std::optional<std::string> url) : label_(std::move(label)), url_(std::move(url)) {}
  std::string label() const override { return label_; }
  std::optional<std::string> current_url() const override { return url_; }

 private:
  std::string label_;
  std::optional<std::string> url_;
};

}  // namespace vaxo
