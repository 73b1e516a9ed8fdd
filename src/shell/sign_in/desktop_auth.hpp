#pragma once
// Desktop sign-in through the system browser.
//
//   page                      desktop                        browser
//   prepare_desktop_auth_state -> one-time state (300 s)
//                                                            sign-in pages ...
//                             <- vevozir://auth?token=…&desktop_state=…&origin=…
//                             consume the state, then send the main window to
//                             "<origin>/desktop-callback?token=…&desktop_state=…"
//
// Links arrive through the framework event "deep-link://new-url"
// (`on_deep_link_urls`) or a second launch's arguments (`on_second_instance`).
// A state completes at most one sign-in: the first link that names it consumes
// it, valid or not. Adding a state first prunes to 15, so at most 16 are
// pending; a link's look-up drops only expired states, so any of the 16 works. Links are logged through `url_for_log` (support/url.hpp) only, which keeps the scheme,
// host and path: tokens and states never reach the log.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/host/app.hpp"
#include "shell/sign_in/desktop_states.hpp"
#include "shell/sign_in/single_instance.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace vaxo {

inline constexpr std::string_view kDeepLinkScheme = "vevozir";
inline constexpr std::string_view kDeepLinkEvent = "deep-link://new-url";

using WallTime = std::chrono::system_clock::time_point;
inline constexpr std::chrono::seconds kDesktopAuthStateLifetime{300};
inline constexpr std::size_t kKeptDesktopAuthStates = 15;

using DesktopAuthStates = std::map<std::string, WallTime>;

// Removes the states that expired by `now`.
void drop_expired_desktop_auth_states(DesktopAuthStates& states, WallTime now);
// Removes the states that expired by `now`, then the earliest ones (the first
// met among equals) until at most 15 remain: room for the one being added.
void prune_pending_desktop_auth_states(DesktopAuthStates& states, WallTime now);

// Exactly 64 characters, each 0-9, a-f or A-F.
bool is_hex64(std::string_view text);

// A fresh state (two v4 UUIDs in simple form), stored with expiry now + 300 s
// after a prune. Fails with "desktop auth state lock poisoned".
Result<std::string> prepare_desktop_auth_state(PendingDesktopAuthState& store, WallTime now);

// What the link handlers need of the running application. `app_auth_host`
// gives the real one; tests give their own clock and window.
class DesktopAuthHost {
 public:
  virtual ~DesktopAuthHost() = default;
  // Null when the store is not registered.
  virtual std::shared_ptr<PendingDesktopAuthState> auth_states() = 0;
  virtual WallTime now() = 0;
  virtual bool has_main_window() = 0;
  // Posted to the main window's loop; fails when the window is gone.
  virtual Status navigate_main_window(const std::string& url) = 0;
  // Asks the main window (when it exists) for the focus, with the startup id
  // or activation token of the launch that asked (may be empty); the outcome
  // is ignored.
  virtual void focus_main_window(const std::string& startup_id) = 0;
};

std::unique_ptr<DesktopAuthHost> app_auth_host(const App& app);

// Acts on an auth link of the desktop scheme and logs; answers no one.
void handle_auth_deep_link(DesktopAuthHost& host, const Url& url);
// The listener of "deep-link://new-url": `payload` is a JSON array of URL texts.
void on_deep_link_urls(DesktopAuthHost& host, std::string_view payload);
// A second launch handed over its arguments (program path first), folder and
// startup id.
void on_second_instance(DesktopAuthHost& host, const std::vector<std::string>& args, const std::string& cwd,
                        const std::string& startup_id = {});

// The "single-instance" plugin with sign-in as its second-launch handler: a
// later launch's links are handled and the main window takes the focus.
std::shared_ptr<Plugin> sign_in_single_instance_plugin(std::shared_ptr<SingleInstance> owner);

}  // namespace vaxo
