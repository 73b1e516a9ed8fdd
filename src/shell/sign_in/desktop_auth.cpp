/*
 * Carries a sign-in from a deep link into the main window. prepare_desktop_auth_state issues a
 * random state with an expiry; a link is acted on only when it brings a well-formed token together
 * with a state still pending in that store, which is then used up. Links come in by two routes,
 * the event payload and a second launch's arguments, and both end in handle_auth_deep_link.
 * Windows, clock and store are reached through DesktopAuthHost, so the link logic itself never
 * touches the App.
 */
#include "shell/sign_in/desktop_auth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "bridge/origins.hpp"
#include "config/service.hpp"
#include "support/json.hpp"
#include "support/logger.hpp"
#include "support/uuid.hpp"

namespace vaxo {

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The first of duplicate keys wins: token=a&token=b yields a. The pointer refers into `pairs`, so
// it lives only as long as that list is unchanged.
const std::string* first_value(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (k == key) return &v;
  return nullptr;
}

bool is_auth_link(const Url& url) {
  if (url.scheme() != kDeepLinkScheme) return false;
  if (url.host() && *url.host() == "auth") return true;
  const std::string path = url.path();
  return path == "/auth" || path == "auth";
}

// Consumes `state` when it is pending and unexpired. Logs the store and lock
// failures itself; false means the caller logs the missing state.
bool consume_state(DesktopAuthHost& host, const std::string& state) {
  // Holding the shared pointer keeps the store alive for as long as its lock is held below.
  auto store = host.auth_states();
  if (!store) {
    log::error(kLogTarget, "Desktop auth state store is unavailable");
    return false;
  }
  const WallTime now = host.now();
  auto states = store->states.lock();
  if (states.poisoned()) {
    log::error(kLogTarget, "Desktop auth state lock poisoned");
    return false;
  }
  // Only expired states go here: trimming to 15 would drop the oldest of 16
  // pending states, possibly the very one this link names.
  drop_expired_desktop_auth_states(*states, now);
  auto it = states->find(state);
  if (it == states->end()) return false;
  const bool valid = it->second > now;
  // Erased under the same lock that found it, so a state is accepted once: a second link with the
  // same state finds nothing, even if both arrive together. The verdict is read before this
  // because erasing invalidates the iterator.
  states->erase(it);
  return valid;
}

// The link's "origin" as the origin it names (scheme, host, port), when it is
// allowed and names nothing else: a path other than "/", a query, a fragment
// or user information would splice the token into another page's address.
std::optional<std::string> link_origin(const std::string& text) {
  if (!is_allowed_origin(text)) return std::nullopt;
  auto url = Url::parse(text);
  if (!url || !url->username().empty() || !url->password().empty() || url->query() || url->fragment())
    return std::nullopt;
  if (const std::string path = url->path(); !path.empty() && path != "/") return std::nullopt;
  const UrlOrigin origin = url->origin();
  if (origin.opaque) return std::nullopt;
  return origin.serialize();
}

// The origin the callback goes to: the link's own when allowed, else the
// service's. Built from the parsed origin, so a trailing "/" never doubles.
std::string callback_origin(const Pairs& pairs) {
  const std::string* text = first_value(pairs, "origin");
  if (text) {
    if (auto origin = link_origin(*text)) return *origin;
  }
  log::warn(kLogTarget, "Deep link has missing or invalid origin, using production");
  std::string chosen(service_origin());
  if (chosen.ends_with('/')) chosen.pop_back();
  return chosen;
}

// Looks up the store and the window afresh at each call and keeps neither, so one that is absent
// shows up as null, false or an error at that moment.
class AppAuthHost final : public DesktopAuthHost {
 public:
  explicit AppAuthHost(App app) : app_(std::move(app)) {}
  std::shared_ptr<PendingDesktopAuthState> auth_states() override {
    return app_.try_state<PendingDesktopAuthState>();
  }
  WallTime now() override { return std::chrono::system_clock::now(); }
  bool has_main_window() override { return app_.window(kMainWindowLabel).has_value(); }
  Status navigate_main_window(const std::string& url) override {
    auto main = app_.window(kMainWindowLabel);
    if (!main) return err("the main window does not exist");
    return main->navigate(url);
  }
  void focus_main_window(const std::string& startup_id) override {
    if (auto main = app_.window(kMainWindowLabel)) (void)main->set_focus(startup_id);
  }

 private:
  App app_;
};

}  // namespace

void drop_expired_desktop_auth_states(DesktopAuthStates& states, WallTime now) {
  // An expiry equal to now already counts as expired, which matches the strict comparison in
  // consume_state.
  std::erase_if(states, [now](const auto& entry) { return entry.second <= now; });
}

void prune_pending_desktop_auth_states(DesktopAuthStates& states, WallTime now) {
  drop_expired_desktop_auth_states(states, now);
  while (states.size() > kKeptDesktopAuthStates) {
    // min_element keeps the first of equal expiries in iteration order.
    auto earliest = std::min_element(states.begin(), states.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // All states issued here get the same lifetime, so the earliest expiry is normally the oldest
    // request, the one least likely to be still in use.
    states.erase(earliest);
  }
}

bool is_hex64(std::string_view text) {
  if (text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

Result<std::string> prepare_desktop_auth_state(PendingDesktopAuthState& store, WallTime now) {
  // Two UUIDs of 32 hex digits each, written without hyphens, make the 64 digits that is_hex64
  // demands when the state comes back in a link.
  std::string state = Uuid::new_v4().simple() + Uuid::new_v4().simple();
  const WallTime expiry = now + kDesktopAuthStateLifetime;
  auto states = store.states.lock();
  if (states.poisoned()) return err("desktop auth state lock poisoned");
  // Pruning comes before the insertion so that the new state cannot be the one dropped. The store
  // may therefore hold one more than kKeptDesktopAuthStates until the next call.
  prune_pending_desktop_auth_states(*states, now);
  states->insert_or_assign(state, expiry);
  return state;
}

std::unique_ptr<DesktopAuthHost> app_auth_host(const App& app) { return std::make_unique<AppAuthHost>(app); }

std::shared_ptr<Plugin> sign_in_single_instance_plugin(std::shared_ptr<SingleInstance> owner) {
  return single_instance_plugin(std::move(owner), [](App& app, const SecondLaunch& launch) {
    on_second_instance(*app_auth_host(app), launch.args, launch.cwd, launch.startup_id);
  });
}

void handle_auth_deep_link(DesktopAuthHost& host, const Url& url) {
  if (!is_auth_link(url)) return;
  const Pairs pairs = form_urlencoded_parse(url.query().value_or(""));

  const std::string* token = first_value(pairs, "token");
  if (!token) {
    // Only the presence of "error" is logged, not its text, which comes from the link. A link with
    // both a token and an error is handled as a token link.
    if (first_value(pairs, "error")) log::error(kLogTarget, "Auth deep link received with an error");
    else log::warn(kLogTarget, "Auth deep link received without token: {}", url_for_log(url));
    return;
  }
  if (!is_hex64(*token)) {
    log::error(kLogTarget, "Invalid token format in deep link");
    return;
  }

  const std::string* state = first_value(pairs, "desktop_state");
  // The order matters: the token and the state's form are checked before consume_state, so a
  // malformed link leaves the pending state for the real one.
  if (!state || !is_hex64(*state) || !consume_state(host, *state)) {
    log::error(kLogTarget, "Auth deep link missing valid desktop auth state");
    return;
  }
  if (!host.has_main_window()) return;

  const std::string origin = callback_origin(pairs);
  // Both values are known to be 64 hex digits here, which the encoding leaves as they are.
  const std::string callback = fmt::format("{}/desktop-callback?token={}&desktop_state={}", origin,
                                           form_urlencoded_byte_serialize(*token),
                                           form_urlencoded_byte_serialize(*state));
  log::info(kLogTarget, "Navigating to desktop callback");
  auto parsed = Url::parse(callback);
  if (!parsed) {
    log::error(kLogTarget, "Invalid callback URL format");
    return;
  }
  // When navigation is refused, the window is sent to the login page of the same origin with an
  // error code; the result of that second attempt is ignored, as nothing is left to fall back on.
  if (host.navigate_main_window(parsed->href())) return;
  log::error(kLogTarget, "Failed to navigate to callback URL");
  if (auto fallback = Url::parse(origin + "/login?error=navigation_failed"))
    (void)host.navigate_main_window(fallback->href());
}

void on_deep_link_urls(DesktopAuthHost& host, std::string_view payload) {
  auto decoded = parse_json(payload);
  if (!decoded || !decoded->is_array()) return;
  // All items are parsed before the first is handled, so one entry that is not a string or not a
  // URL discards the whole payload instead of leaving it half processed.
  std::vector<Url> urls;
  for (const Json& item : *decoded) {
    if (!item.is_string()) return;
    auto url = Url::parse(item.get<std::string>());
    if (!url) return;
    urls.push_back(std::move(*url));
  }
  log::info(kLogTarget, "Deep link callback received with {} URL(s)", urls.size());
  for (const Url& url : urls) {
    log::info(kLogTarget, "Processing deep link: {}", url_for_log(url));
    handle_auth_deep_link(host, url);
  }
}

void on_second_instance(DesktopAuthHost& host, const std::vector<std::string>& args, const std::string& /*cwd*/,
                        const std::string& startup_id) {
  log::info(kLogTarget, "Single instance callback with {} argument(s)", args.size());
  // Skips the program path at index 0. Other arguments that are not links of our scheme are passed
  // over one by one, unlike the event payload, where one bad item rejects all.
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto url = Url::parse(args[i]);
    if (!url || url->scheme() != kDeepLinkScheme) continue;
    log::info(kLogTarget, "Processing deep link from CLI arg: {}", url_for_log(*url));
    handle_auth_deep_link(host, *url);
  }
  // Runs whatever the arguments held, so starting the program again without a link still brings
  // the running window forward, after any link has begun its navigation.
  host.focus_main_window(startup_id);
}

}  // namespace vaxo
