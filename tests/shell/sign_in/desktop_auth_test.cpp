// Desktop sign-in links against a host with a hand-driven clock and a
// recording main window: which links navigate where, what each refusal logs,
// and that no log line ever carries a token or a state.

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <regex>

#include "shell/sign_in/desktop_auth.hpp"
#include "support/logger.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;

// Long enough and hex, so it passes the token format check; TearDown searches the whole log for
// it.
const std::string kToken(64, 'a');
// Each fake clock starts here and moves only when a test adds to it, so the age of a state is
// exactly what the test added.
const WallTime kStart = WallTime(std::chrono::seconds(1'700'000'000));

// Stands in for the application: the link handler asks it for the store, the time and the window,
// and its answers come from public fields that a test sets beforehand. What the handler does to
// the window is recorded in the same object, to be compared afterwards.
class FakeHost final : public DesktopAuthHost {
 public:
  // Held by pointer so that a test can reset it and have auth_states() return null, as when the
  // store is unavailable.
  std::shared_ptr<PendingDesktopAuthState> store = std::make_shared<PendingDesktopAuthState>();
  WallTime clock = kStart;
  bool main_window = true;
  // Fails every navigation while set, including the fallback that follows a failed callback.
  bool navigation_fails = false;
  std::vector<std::string> navigations;
  int focus_requests = 0;

  std::shared_ptr<PendingDesktopAuthState> auth_states() override { return store; }
  WallTime now() override { return clock; }
  bool has_main_window() override { return main_window; }
  Status navigate_main_window(const std::string& url) override {
    // Recorded before the failure is decided, so a refused attempt is still listed and the order
    // of attempts can be checked.
    navigations.push_back(url);
    if (navigation_fails) return err("window gone");
    return {};
  }
  void focus_main_window(const std::string&) override { ++focus_requests; }

  // Stamps the state with this host's clock, the one now() reports later, so both ends of the
  // expiry check share one time. A failure marks the test as failed and gives an empty string.
  std::string prepare() {
    auto state = prepare_desktop_auth_state(*store, clock);
    EXPECT_TRUE(state) << state.error();
    return state ? *state : std::string();
  }
  // The guard returned by lock() is a temporary that lives to the end of the expression, so the
  // size is read while the lock is held.
  std::size_t pending() { return store->states.lock()->size(); }
};

// Every record as "LEVEL target message", kept for the whole test.
class SignInLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VAXO_ALLOWED_HOSTS");  // the built-in allow-list: the service host and localhost
    log::install_for_test(log::Filter::parse("trace"), [this](std::string_view line) {
      // Takes "[time LEVEL target] message" apart and drops the time, so that expected lines can
      // be compared exactly. The run of spaces after the level is skipped, which lets a padded
      // level match too. Being static, the pattern is compiled once.
      static const std::regex record(R"(^\[\S+ (\w+)\s+(\S+)\] (.*)\n$)");
      std::match_results<std::string_view::const_iterator> m;
      std::lock_guard lock(mutex_);
      // The raw line is kept before the match is tried, so a line of another shape is missing from
      // records_ but is still searched for secrets in TearDown.
      all_ += line;
      if (std::regex_match(line.begin(), line.end(), m, record))
        records_.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and has to go before the fixture does; the searches
    // below then read all_ without the mutex.
    log::uninstall_for_test();
    // No record of any test carries the token or a state.
    EXPECT_EQ(all_.find(kToken), std::string::npos) << all_;
    // Covers the states made through the fixture's prepare(). One made by calling host.prepare()
    // directly would not be searched for.
    for (const auto& state : states_) EXPECT_EQ(all_.find(state), std::string::npos) << all_;
  }
  // Hands over the records since the last call and leaves the list empty, so each check sees only
  // its own step. The full text in all_ is untouched.
  std::vector<std::string> take_logs() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }
  // Remembers each state for the search in TearDown, besides returning it.
  std::string prepare(FakeHost& host) {
    states_.push_back(host.prepare());
    return states_.back();
  }
  // This and the two below build a line in the shape the sink stores: level, target, message.
  static std::string info(const std::string& m) { return "INFO vaxo_security_desktop_lib " + m; }
  static std::string warn(const std::string& m) { return "WARN vaxo_security_desktop_lib " + m; }
  static std::string error(const std::string& m) { return "ERROR vaxo_security_desktop_lib " + m; }
  // Text that does not parse fails the test here instead of looking like a link that was ignored.
  // The ASSERT leaves only this helper, not the test that called it.
  static void link(FakeHost& host, const std::string& text) {
    auto url = Url::parse(text);
    ASSERT_TRUE(url) << text;
    handle_auth_deep_link(host, *url);
  }

  std::mutex mutex_;
  std::string all_;
  std::vector<std::string> records_;
  std::vector<std::string> states_;
};

// The search goes on after the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty: it would be found at every position and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Each row gets its own host and state, so no row can use up or expire a state that another needs.
// The rows fix both the log lines, in order, and the address reached.
TEST_F(SignInLinks, OneLinkEachFromAFreshState) {
  const std::string missing_state = error("Auth deep link missing valid desktop auth state");
  const std::string invalid_origin = warn("Deep link has missing or invalid origin, using production");
  const std::string navigating = info("Navigating to desktop callback");
  // Where a link with a missing or refused origin ends up: the sign-in goes on, but at the fixed
  // service address. {S} stays open until the row's state is known.
  const std::string production = "https://app.vaxo.security/desktop-callback?token=" + kToken + "&desktop_state={S}";
  // {T} is the token, {S} the state just prepared, {U} that state in upper case.
  struct Case {
    const char* what;
    std::string link;
    // How far the clock moves between preparing the state and opening the link.
    std::chrono::seconds later;
    // The complete list of lines expected; an empty list means the link is dropped in silence.
    std::vector<std::string> logs;
    // Without a value, the window must not be navigated at all.
    std::optional<std::string> navigation;
  } cases[] = {
      {"allowed loopback origin", "vevozir://auth?token={T}&desktop_state={S}&origin=http://localhost:3000", 0s,
       {navigating}, "http://localhost:3000/desktop-callback?token={T}&desktop_state={S}"},
      {"origin with a trailing slash loses it", "vevozir://auth?token={T}&desktop_state={S}&origin=http://localhost:3000/",
       0s, {navigating}, "http://localhost:3000/desktop-callback?token={T}&desktop_state={S}"},
      {"origin is rebuilt from its parts", "vevozir://auth?token={T}&desktop_state={S}&origin=HTTP://LocalHost:3000/",
       0s, {navigating}, "http://localhost:3000/desktop-callback?token={T}&desktop_state={S}"},
      // An allowed host carrying more than an origin would put the token into another page's address.
      {"origin with a path", "vevozir://auth?token={T}&desktop_state={S}&origin=https://app.vaxo.security/base",
       0s, {invalid_origin, navigating}, production},
      {"origin with a query", "vevozir://auth?token={T}&desktop_state={S}&origin=http://localhost:3000/?x=", 0s,
       {invalid_origin, navigating}, production},
      {"origin with an empty fragment", "vevozir://auth?token={T}&desktop_state={S}&origin=http%3A%2F%2Flocalhost%3A3000%2F%23",
       0s, {invalid_origin, navigating}, production},
      {"origin with a path and an empty query",
       "vevozir://auth?token={T}&desktop_state={S}&origin=http://localhost:3000/elsewhere?", 0s,
       {invalid_origin, navigating}, production},
      {"origin with user information", "vevozir://auth?token={T}&desktop_state={S}&origin=http://me:pw@localhost:3000",
       0s, {invalid_origin, navigating}, production},
      {"origin with two slashes", "vevozir://auth?token={T}&desktop_state={S}&origin=http://localhost:3000//", 0s,
       {invalid_origin, navigating}, production},
      {"percent-encoded origin is decoded",
       "vevozir://auth?token={T}&desktop_state={S}&origin=http%3A%2F%2Flocalhost%3A8080", 0s, {navigating},
       "http://localhost:8080/desktop-callback?token={T}&desktop_state={S}"},
      {"host outside the allow-list", "vevozir://auth?token={T}&desktop_state={S}&origin=https://evil.example", 0s,
       {invalid_origin, navigating}, production},
      {"http on a host other than localhost", "vevozir://auth?token={T}&desktop_state={S}&origin=http://app.vaxo.security",
       0s, {invalid_origin, navigating}, production},
      {"no origin", "vevozir://auth?token={T}&desktop_state={S}", 0s, {invalid_origin, navigating}, production},
      {"only the first origin counts",
       "vevozir://auth?token={T}&desktop_state={S}&origin=https://evil.example&origin=http://localhost:3000", 0s,
       {invalid_origin, navigating}, production},
      {"path form", "vevozir:auth?token={T}&desktop_state={S}&origin=http://localhost:3000", 0s, {navigating},
       "http://localhost:3000/desktop-callback?token={T}&desktop_state={S}"},
      {"upper-case token is a token", replace_all("vevozir:///auth?token={T}&desktop_state={S}", "{T}", std::string(64, 'F')),
       0s, {invalid_origin, navigating},
       "https://app.vaxo.security/desktop-callback?token=" + std::string(64, 'F') + "&desktop_state={S}"},
      {"one second before expiry", "vevozir://auth?token={T}&desktop_state={S}&origin=http://localhost:3000", 299s,
       {navigating}, "http://localhost:3000/desktop-callback?token={T}&desktop_state={S}"},
      {"expired state", "vevozir://auth?token={T}&desktop_state={S}&origin=http://localhost:3000", 300s,
       {missing_state}, std::nullopt},
      {"upper-case state never matches", "vevozir://auth?token={T}&desktop_state={U}", 0s, {missing_state},
       std::nullopt},
      {"no state", "vevozir://auth?token={T}", 0s, {missing_state}, std::nullopt},
      {"short token", "vevozir://auth?token=abc&desktop_state={S}", 0s, {error("Invalid token format in deep link")},
       std::nullopt},
      {"error without token", "vevozir://auth?error=access_denied&desktop_state={S}", 0s,
       {error("Auth deep link received with an error")}, std::nullopt},
      {"neither token nor error", "vevozir://auth?desktop_state={S}", 0s,
       {warn("Auth deep link received without token: vevozir://auth")}, std::nullopt},
      {"another host is ignored silently", "vevozir://other?token={T}&desktop_state={S}", 0s, {}, std::nullopt},
      {"another scheme is ignored silently", "https://auth/?token={T}&desktop_state={S}", 0s, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHost host;
    const std::string state = prepare(host);
    std::string upper = state;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Used for the link and for the expected address alike, so both carry the same state. The
    // inserted values hold no braces, so the order of the three replacements does not matter.
    auto fill = [&](std::string text) {
      return replace_all(replace_all(replace_all(std::move(text), "{T}", kToken), "{S}", state), "{U}", upper);
    };
    // Moved after the state was stamped, so this is its age: at 299 seconds it still signs in, at
    // 300 it is refused. The limit itself already counts as expired.
    host.clock += c.later;
    take_logs();
    link(host, fill(c.link));
    EXPECT_EQ(take_logs(), c.logs);
    // Compares the whole list, so a second navigation would fail the row as well.
    if (c.navigation) EXPECT_EQ(host.navigations, std::vector<std::string>{fill(*c.navigation)});
    else EXPECT_TRUE(host.navigations.empty());
  }
}

TEST_F(SignInLinks, AStateCompletesOneSignInOnly) {
  FakeHost host;
  const std::string state = prepare(host);
  const std::string text = "vevozir://auth?token=" + kToken + "&desktop_state=" + state + "&origin=http://localhost:3000";
  link(host, text);
  ASSERT_EQ(host.navigations.size(), 1u);
  take_logs();
  // The very same link again, with the clock unmoved: the first use removed the state, so the
  // refusal comes from reuse and not from age. It reads like that of an unknown state.
  link(host, text);
  EXPECT_EQ(take_logs(), std::vector<std::string>{error("Auth deep link missing valid desktop auth state")});
  EXPECT_EQ(host.navigations.size(), 1u);

  // Without a main window the state is still consumed, silently.
  const std::string second = prepare(host);
  // The state is looked up and removed before the window is asked for, so the count below drops to
  // zero although nothing navigates.
  host.main_window = false;
  link(host, "vevozir://auth?token=" + kToken + "&desktop_state=" + second);
  EXPECT_TRUE(take_logs().empty());
  EXPECT_EQ(host.pending(), 0u);
}

TEST_F(SignInLinks, SeventeenStatesEvictTheEarliest) {
  FakeHost host;
  std::vector<std::string> states;
  for (int i = 0; i < 17; ++i) {
    states.push_back(prepare(host));
    // One second apart, the creation times differ and "earliest" has one answer. The whole run
    // takes 17 seconds, far from the 300 of expiry, so the missing state was evicted and did not
    // expire.
    host.clock += 1s;
  }
  // The seventeenth call evicted the first before adding its own.
  EXPECT_EQ(host.pending(), 16u);
  EXPECT_EQ(host.store->states.lock()->count(states[0]), 0u);
  // A link looks up among all 16: the oldest pending state still signs in,
  // and only the state it names is gone.
  link(host, "vevozir://auth?token=" + kToken + "&desktop_state=" + states[1]);
  // From 16 pending, the oldest survivor is used first and leaves 15; the newest, states[16], then
  // leaves 14. Position in the store does not decide whether a state is accepted.
  EXPECT_EQ(host.navigations.size(), 1u);
  EXPECT_EQ(host.pending(), 15u);
  link(host, "vevozir://auth?token=" + kToken + "&desktop_state=" + states[16]);
  EXPECT_EQ(host.navigations.size(), 2u);
  EXPECT_EQ(host.pending(), 14u);
}

TEST_F(SignInLinks, StatesAreFreshLowerCaseHexAndExpireByPrune) {
  FakeHost host;
  // Both are made at the same clock reading, so the difference between them cannot come from the
  // time.
  const std::string a = prepare(host), b = prepare(host);
  EXPECT_NE(a, b);
  for (const auto& s : {a, b}) {
    EXPECT_EQ(s.size(), 64u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    EXPECT_TRUE(is_hex64(s));
  }
  // Brings both to exactly the age limit. Nothing is removed until the next prepare, which leaves
  // only the state it adds itself.
  host.clock += 300s;
  prepare(host);  // prunes both
  EXPECT_EQ(host.pending(), 1u);
}

TEST_F(SignInLinks, StoreFailuresAndAFailedNavigation) {
  const std::string missing_state = error("Auth deep link missing valid desktop auth state");
  {
    FakeHost host;
    const std::string state = prepare(host);
    // Dropped after the state was made, so the state is real and only the store is gone. The log
    // gives the cause first and then the same refusal as for an unknown state.
    host.store.reset();
    link(host, "vevozir://auth?token=" + kToken + "&desktop_state=" + state);
    EXPECT_EQ(take_logs(), (std::vector<std::string>{error("Desktop auth state store is unavailable"), missing_state}));
  }
  {
    FakeHost host;
    const std::string state = prepare(host);
    // An exception that unwinds while the guard is held poisons the lock, and it stays poisoned
    // after the catch. From then on links are refused and no new state can be prepared.
    try {
      auto guard = host.store->states.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    take_logs();
    link(host, "vevozir://auth?token=" + kToken + "&desktop_state=" + state);
    EXPECT_EQ(take_logs(), (std::vector<std::string>{error("Desktop auth state lock poisoned"), missing_state}));
    // Here the failure goes back to the caller as an error value, with its own lower-case wording,
    // apart from the line that the link handler logs.
    auto again = prepare_desktop_auth_state(*host.store, host.clock);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "desktop auth state lock poisoned");
  }
  {
    FakeHost host;
    // Stays set for both attempts: the callback fails and is logged, then the login page of the
    // same origin is tried and fails too, without another line.
    host.navigation_fails = true;
    const std::string state = prepare(host);
    take_logs();
    link(host, "vevozir://auth?token=" + kToken + "&desktop_state=" + state + "&origin=https://app.vaxo.security/");
    EXPECT_EQ(take_logs(), (std::vector<std::string>{info("Navigating to desktop callback"),
                                                     error("Failed to navigate to callback URL")}));
    ASSERT_EQ(host.navigations.size(), 2u);
    EXPECT_EQ(host.navigations[1], "https://app.vaxo.security/login?error=navigation_failed");
  }
}

TEST_F(SignInLinks, EventPayloadsAndSecondLaunches) {
  FakeHost host;
  const std::string state = prepare(host);
  const std::string good = "vevozir://auth?token=" + kToken + "&desktop_state=" + state + "&origin=http://localhost:3000";

  // A payload that is not an array of absolute URLs is dropped whole, silently.
  for (std::string bad : {std::string("not json"), std::string(R"({"url":"x"})"), "[\"" + good + "\", 7]",
                          "[\"" + good + "\", \"/relative\"]"}) {
    SCOPED_TRACE(bad);
    // Two of these payloads carry the good link beside a bad element. It must not be acted on, and
    // its state must stay unused, since the same link has to succeed right after the loop.
    on_deep_link_urls(host, bad);
    EXPECT_TRUE(take_logs().empty());
    EXPECT_TRUE(host.navigations.empty());
  }
  // The first address belongs to another scheme: it is counted and logged, stripped of user, port,
  // query and fragment, and then ignored. It does not keep the second from being handled.
  on_deep_link_urls(host, Json::array({"https://user:pw@example.com:8443/a?b#c", good}).dump());
  EXPECT_EQ(take_logs(), (std::vector<std::string>{info("Deep link callback received with 2 URL(s)"),
                                                   info("Processing deep link: https://example.com/a"),
                                                   info("Processing deep link: vevozir://auth"),
                                                   info("Navigating to desktop callback")}));
  EXPECT_EQ(host.navigations.size(), 1u);

  // Arguments that are not links of our scheme are skipped without a log; the
  // window is focused after the links, and also when there are none.
  const std::string next = prepare(host);
  // The count of 4 takes in the program path and the flag. The https argument has the right host
  // name but the wrong scheme, and as it carries the token, TearDown would notice if it were
  // logged.
  on_second_instance(host,
                     {"/usr/bin/vaxo", "--flag", "https://auth/?token=" + kToken,
                      "vevozir://auth?token=" + kToken + "&desktop_state=" + next + "&origin=http://localhost:3000"},
                     "/home/someone");
  EXPECT_EQ(take_logs(), (std::vector<std::string>{info("Single instance callback with 4 argument(s)"),
                                                   info("Processing deep link from CLI arg: vevozir://auth"),
                                                   info("Navigating to desktop callback")}));
  EXPECT_EQ(host.navigations.size(), 2u);
  // One request for the whole launch, not one for each argument or link.
  EXPECT_EQ(host.focus_requests, 1);
  on_second_instance(host, {"/usr/bin/vaxo"}, "/");
  EXPECT_EQ(take_logs(), std::vector<std::string>{info("Single instance callback with 1 argument(s)")});
  // A launch with nothing but the program path still raises the count, from 1 to 2.
  EXPECT_EQ(host.focus_requests, 2);
}

TEST(UrlForLog, KeepsSchemeHostAndPathOnly) {
  struct Case {
    const char* url;
    const char* logged;
  } cases[] = {
      {"vevozir://auth?token=secret", "vevozir://auth"},
      {"vevozir://user:pw@auth:99/p/q?token=secret#frag", "vevozir://auth/p/q"},
      {"vevozir:auth?token=secret", "vevozir:auth"},
      {"vevozir:///auth?token=secret", "vevozir:///auth"},
      {"https://u:p@example.com:8443/a?token=secret#x", "https://example.com/a"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url_for_log(*url), c.logged) << c.url;
    EXPECT_EQ(url_text_for_log(c.url), c.logged) << c.url;
  }
  // Text that is no URL may still carry a secret: none of it is logged.
  EXPECT_EQ(url_text_for_log("not a url?token=secret"), "(a URL that does not parse)");
}

}  // namespace
}  // namespace vaxo
