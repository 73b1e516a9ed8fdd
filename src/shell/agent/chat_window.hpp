#pragma once
// The chat window: the maker's chat page in a second window ("vaxo-chat") that
// never gains the desktop bridge. Every navigation and every new-window request
// inside it is classified: pages of the service go to the main window,
// messaging and phone links go to the desktop's handlers, ordinary web pages
// stay in the chat, and nothing else happens. Platform-free: window work goes
// through the framework's handles, links leave through the framework's opener.
//
// The window holds its two handlers, each with its own application handle and
// its own copy of the host list read when the window was built; closing the
// window drops both.

#include <atomic>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "framework/host/app.hpp"
#include "framework/host/window.hpp"
#include "support/result.hpp"
#include "support/url.hpp"

namespace vaxo {

inline constexpr std::string_view kChatWindowLabel = "vaxo-chat";
inline constexpr std::string_view kChatWindowTitle = "Orvane";

namespace chat_link {
struct Stay {};
struct ShowInMain {
  Url url;
};
struct OpenOutside {};
struct Deny {};
}  // namespace chat_link

using ChatLinkAction = std::variant<chat_link::Stay, chat_link::ShowInMain, chat_link::OpenOutside, chat_link::Deny>;

// Decides by the parsed (lower-case) scheme: https to a listed host shows in the
// main window, other https, http, about, blob and data stay, mailto, tel and tg
// go outside, every other scheme is denied.
ChatLinkAction classify_chat_link(const Url& url, const std::vector<std::string>& hosts);

// The chat page this build opens: the compiled-in one, or in a development
// build VAXO_DEV_CHAT_URL when it is set and not empty.
std::string chat_page_url_for_this_build();

// The command: focuses the chat window when it exists, else builds it.
// Answers nothing or the error text.
Status open_vaxo_chat(const App& app);

// The chat window's launches of the desktop's handlers: each needs the user's
// gesture, and one gesture launches at most once, as a browser's pop-up rule
// has it, so a page cannot start programs by script or by a burst from one
// click. Shared by the window's two handlers; thread-safe.
class ChatLaunchGate {
 public:
  // True for the first launch of a gesture (see NavigationRequest); false
  // without a gesture or for one already used.
  bool take(std::uint64_t user_gesture);

 private:
  std::atomic<std::uint64_t> last_used_{0};
};

// A navigation about to happen in the chat window: true lets it go on. A URL
// the parser refuses is cancelled. A link for the desktop's handler goes out
// only when `gate` lets its gesture through.
bool on_chat_navigation(const App& app, const std::vector<std::string>& hosts, ChatLaunchGate& gate,
                        const NavigationRequest& request);

// The page asked for a new window; none is ever created. What would leave
// for the desktop's handler does so only when `gate` lets its gesture through.
void on_chat_new_window(const App& app, const std::vector<std::string>& hosts, ChatLaunchGate& gate,
                        const NavigationRequest& request);

// Navigates the main window to `url`, then shows and focuses it. Without a
// main window the URL is dropped.
void show_service_page_in_main(const App& app, const Url& url);

// Hands `url` to the desktop's default handler on the opener's own thread; a
// failure is logged, never reported to the page.
void open_chat_link_externally(const App& app, const std::string& url);

}  // namespace vaxo
