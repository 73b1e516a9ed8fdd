/*
 * Opens or refocuses the chat window and decides where links followed in it end up. The two
 * handlers set in the window options parse the requested URL, classify it against the host list,
 * and then let it load, send it to the main window, pass it to the desktop's opener or drop it.
 * Both draw on one launch gate, so a gesture spent in one handler is spent for the other too.
 */
#include "shell/agent/chat_window.hpp"

#include <cstdlib>
#include <utility>

#include "config/main_window.hpp"
#include "config/service.hpp"
#include "framework/main_thread.hpp"
#include "framework/plugins/opener.hpp"
#include "framework/host/window.hpp"
#include "bridge/origins.hpp"
#include "support/logger.hpp"

namespace vaxo {

namespace {

constexpr int kChatWidth = 1280;
constexpr int kChatHeight = 800;
constexpr int kChatMinWidth = 400;
constexpr int kChatMinHeight = 600;

WindowOptions chat_window_options(const App& app, const Url& page, const std::vector<std::string>& hosts) {
  WindowOptions options;
  options.config.label = std::string(kChatWindowLabel);
  options.config.title = std::string(kChatWindowTitle);
  options.config.url = page.href();
  options.config.width = kChatWidth;
  options.config.height = kChatHeight;
  options.config.min_width = kChatMinWidth;
  options.config.min_height = kChatMinHeight;
  options.config.user_agent = std::string(kMainWindowUserAgent);
  options.config.create = false;
  // Each handler holds its own application handle and its own copy of the
  // list; the launch gate is the window's, shared by both.
  auto gate = std::make_shared<ChatLaunchGate>();
  options.on_navigation = [app, hosts, gate](const NavigationRequest& request) {
    return on_chat_navigation(app, hosts, *gate, request);
  };
  options.on_new_window = [app, hosts, gate](const NavigationRequest& request) {
    on_chat_new_window(app, hosts, *gate, request);
  };
  return options;
}

// The handlers run inside the chat web view's own signals; the main window's
// work goes to the next turn of the main loop.
void show_in_main_later(const App& app, Url url) {
  // The task holds the application handle and the URL, not a window: the main window is looked up
  // when the task runs, so one closed in the meantime is simply not found.
  post_to_main_thread([app, url = std::move(url)] { show_service_page_in_main(app, url); });
}

}  // namespace

ChatLinkAction classify_chat_link(const Url& url, const std::vector<std::string>& hosts) {
  const std::string& scheme = url.scheme();
  if (scheme == "https") {
    const std::string host = url.host().value_or(std::string());
    for (const auto& entry : hosts) {
      if (entry == host) return chat_link::ShowInMain{url};
    }
    return chat_link::Stay{};
  }
  if (scheme == "http" || scheme == "about" || scheme == "blob" || scheme == "data") return chat_link::Stay{};
  if (scheme == "mailto" || scheme == "tel" || scheme == "tg") return chat_link::OpenOutside{};
  return chat_link::Deny{};
}

std::string chat_page_url_for_this_build() {
#ifdef VAXO_DEVELOPMENT
  if (const char* env = std::getenv("VAXO_DEV_CHAT_URL"); env && *env) return env;
#endif
  return std::string(chat_page_url());
}

Status open_vaxo_chat(const App& app) {
  if (auto existing = app.window(kChatWindowLabel)) {
    (void)existing->show();
    (void)existing->unminimize();
    // The focus result alone becomes the command's answer; a failure to show or unminimize is
    // ignored.
    return existing->set_focus();
  }
  auto page = Url::parse(chat_page_url_for_this_build());
  if (!page) return err(page.error());
  auto created = app.create_window(chat_window_options(app, *page, allowed_hosts()));
  if (!created) return err(created.error());
  return {};
}

// Works only if gesture numbers grow over time, since the highest one used is all that is kept.
// After gesture 7 has launched, another 7 is refused, and so is a 6 that arrives late, while 8
// passes.
bool ChatLaunchGate::take(std::uint64_t user_gesture) {
  if (user_gesture == 0) return false;
  std::uint64_t last = last_used_.load();
  while (user_gesture > last) {
    // A failed exchange reloads `last`, so the loop condition is tested again with the current
    // value. If two threads bring gesture 7, one stores it and the other then sees 7 > 7 fail and
    // returns false.
    if (last_used_.compare_exchange_weak(last, user_gesture)) return true;
  }
  return false;
}

bool on_chat_navigation(const App& app, const std::vector<std::string>& hosts, ChatLaunchGate& gate,
                        const NavigationRequest& request) {
  auto parsed = Url::parse(request.url);
  if (!parsed) return false;
  ChatLinkAction action = classify_chat_link(*parsed, hosts);
  if (std::holds_alternative<chat_link::Stay>(action)) return true;
  // The gate is asked last, and just for OpenOutside, so a link shown in the main window or denied
  // does not use up the gesture. When the gate refuses, the navigation is still cancelled.
  if (auto* show = std::get_if<chat_link::ShowInMain>(&action)) {
    show_in_main_later(app, std::move(show->url));
  } else if (std::holds_alternative<chat_link::OpenOutside>(action) && gate.take(request.user_gesture)) {
    open_chat_link_externally(app, request.url);
  }
  return false;
}

void on_chat_new_window(const App& app, const std::vector<std::string>& hosts, ChatLaunchGate& gate,
                        const NavigationRequest& request) {
  auto parsed = Url::parse(request.url);
  if (!parsed) return;
  ChatLinkAction action = classify_chat_link(*parsed, hosts);
  if (auto* show = std::get_if<chat_link::ShowInMain>(&action)) {
    show_in_main_later(app, std::move(show->url));
  } else if (!std::holds_alternative<chat_link::Deny>(action) && gate.take(request.user_gesture)) {
    // A page the chat may show itself still opens outside: no second chat window.
    open_chat_link_externally(app, request.url);
  }
}

void show_service_page_in_main(const App& app, const Url& url) {
  auto main = app.window(kMainWindowLabel);
  if (!main) return;
  // A failed navigation is logged without the URL, and the window is still brought forward with
  // whatever it holds.
  if (!main->navigate(url.href())) log::warn(kLogTargetChat, "Could not show a sec page from the chat window");
  (void)main->show();
  (void)main->set_focus();
}

void open_chat_link_externally(const App&, const std::string& url) {
  // The callback captures nothing because it may run after this function has returned and `url` is
  // gone.
  open_externally(url, [](Status opened) {
    if (!opened) log::warn(kLogTargetChat, "Could not open a chat link outside the app: {}", opened.error());
  });
}

}  // namespace vaxo
