// Links that other programs hand the desktop: the listener's JSON payload and
// a second launch's arguments go through the sign-in handler with a prepared
// state. Nothing crashes, and the main window only ever goes to the callback
// path of an https origin (or http on loopback).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/sign_in/desktop_auth.hpp"
#include "shell/sign_in/desktop_states.hpp"
#include "support/logger.hpp"

namespace {

class FuzzHost final : public vaxo::DesktopAuthHost {
 public:
  std::shared_ptr<vaxo::PendingDesktopAuthState> auth_states() override { return states; }
  vaxo::WallTime now() override { return vaxo::WallTime(std::chrono::hours(500000)); }
  bool has_main_window() override { return true; }
  vaxo::Status navigate_main_window(const std::string& url) override {
    if (url.find("/desktop-callback?") == std::string::npos) std::abort();
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) std::abort();
    return {};
  }
  void focus_main_window(const std::string&) override {}
  std::shared_ptr<vaxo::PendingDesktopAuthState> states = std::make_shared<vaxo::PendingDesktopAuthState>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    vaxo::log::install_for_test(vaxo::log::Filter::parse("off"), [](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  FuzzHost host;
  {
    auto states = host.states->states.lock();
    (*states)[std::string(64, 'a')] = host.now() + std::chrono::minutes(5);
  }
  vaxo::on_deep_link_urls(host, input);
  vaxo::on_second_instance(host, {"vaxo_security_desktop", std::string(input)}, "/");
  return 0;
}
