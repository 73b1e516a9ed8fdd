// The origin allow-list with and without VAXO_ALLOWED_HOSTS, and the page check.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "bridge/origins.hpp"

namespace vaxo {
namespace {

// Sets or unsets VAXO_ALLOWED_HOSTS for one scope.
class AllowedHostsEnv {
 public:
  // The earlier value is saved before the new one is written, so the destructor can put it back.
  // Passing std::nullopt runs the scope with the variable unset, whatever the surrounding
  // environment holds.
  explicit AllowedHostsEnv(std::optional<std::string> value) {
    // getenv returns a pointer that a later setenv or unsetenv may invalidate, so the text is
    // copied into saved_ before set() runs. If the variable was unset, saved_ stays empty and the
    // destructor unsets it again.
    if (const char* old = getenv("VAXO_ALLOWED_HOSTS")) saved_ = old;
    set(value);
  }
  ~AllowedHostsEnv() { set(saved_); }
  // Static, so a test can change the variable in the middle of a scope. The object that opened the
  // scope still restores the value from before its construction.
  static void set(const std::optional<std::string>& value) {
    if (value) {
      // The last argument asks setenv to overwrite; with 0 a variable that is already set would
      // keep its old value.
      setenv("VAXO_ALLOWED_HOSTS", value->c_str(), 1);
    } else {
      unsetenv("VAXO_ALLOWED_HOSTS");
    }
  }

 private:
  // std::nullopt means unset, which differs from set but empty: the first gives the built-in list,
  // the second a list with one empty item.
  std::optional<std::string> saved_;
};

TEST(AllowedHosts, DefaultAndSplitting) {
  {
    AllowedHostsEnv env(std::nullopt);
    EXPECT_EQ(allowed_hosts(), (std::vector<std::string>{"app.vaxo.security", "localhost"}));
  }
  // Items are split at commas only, and empty ones are kept, so "a," gives "a" and "". White space
  // around an item is trimmed, including the non-ASCII spaces U+00A0, U+3000 and U+2003 written
  // here as UTF-8 bytes.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {""}},
      {"a,", {"a", ""}},
      {" localhost ,\texample.com\n", {"localhost", "example.com"}},
      {"\xC2\xA0localhost\xE3\x80\x80,\xE2\x80\x83x", {"localhost", "x"}},
      {"a,,b", {"a", "", "b"}},
      {"a;b", {"a;b"}},
      {"\xFF", {"app.vaxo.security", "localhost"}},  // not valid UTF-8: the default
  };
  for (const auto& [value, expected] : cases) {
    // Lives for one iteration, so the earlier value is back before the next case starts.
    AllowedHostsEnv env(value);
    EXPECT_EQ(allowed_hosts(), expected) << value;
  }
}

// An env of std::nullopt leaves the variable unset, so the built-in list applies.
struct OriginCase {
  std::optional<std::string> env;
  const char* origin;
  bool allowed;
};

TEST(IsAllowedOrigin, Table) {
  const OriginCase cases[] = {
      // Built-in list.
      {std::nullopt, "https://app.vaxo.security", true},
      {std::nullopt, "https://app.vaxo.security:8443/x/y?z#f", true},
      {std::nullopt, "https://app.vaxo.security:443", true},
      {std::nullopt, "HTTPS://APP.Vaxo.SECURITY", true},
      {std::nullopt, "https://user:pw@app.vaxo.security/", true},
      {std::nullopt, "http://app.vaxo.security", false},
      {std::nullopt, "https://app.vaxo.security.", false},
      {std::nullopt, "https://evil.example", false},
      {std::nullopt, "https://app.vaxo.security.evil.example", false},
      {std::nullopt, "https://localhost:3000/path", true},
      {std::nullopt, "http://localhost:3000/path", true},
      {std::nullopt, "http://LOCALHOST", true},
      {std::nullopt, "http://127.0.0.1:3000", false},
      {std::nullopt, "http://[::1]:3000", false},
      {std::nullopt, "ws://localhost", false},
      {std::nullopt, "wss://app.vaxo.security", false},
      {std::nullopt, "file://localhost/x", false},
      {std::nullopt, "vaxo://app.vaxo.security", false},
      {std::nullopt, "null", false},
      {std::nullopt, "/relative", false},
      {std::nullopt, "not a url", false},
      {std::nullopt, "", false},
      // A list without localhost.
      {"app.vaxo.security", "http://localhost:3000", false},
      {"app.vaxo.security", "https://localhost", false},
      // Items are compared byte for byte with the parsed (lower-case, ASCII) host.
      {"example.com,LOCALHOST", "https://localhost", false},
      {"example.com,LOCALHOST", "https://EXAMPLE.com", true},
      {" localhost ", "http://localhost:1", true},
      {"", "https://app.vaxo.security", false},
      {"", "mailto:x", false},
      {"xn--bcher-kva.example", "https://B\xC3\xBC" "cher.example", true},
      {"b\xC3\xBC" "cher.example", "https://B\xC3\xBC" "cher.example", false},
      {"127.0.0.1", "https://0x7f.1", true},
      {"127.0.0.1", "http://127.0.0.1", false},
      {"[::1]", "https://[0::1]:8443", true},
      {"::1", "https://[::1]", false},
      {"example.com", "https://example.com.", false},
  };
  for (const auto& c : cases) {
    AllowedHostsEnv env(c.env);
    EXPECT_EQ(is_allowed_origin(c.origin), c.allowed) << (c.env ? *c.env : "<unset>") << " / " << c.origin;
  }
}

// The list must follow the environment at each call: one cached at the first call would still
// accept localhost at the second check.
TEST(IsAllowedOrigin, FollowsTheVariableWhileRunning) {
  AllowedHostsEnv env(std::nullopt);
  EXPECT_TRUE(is_allowed_origin("http://localhost:3000"));
  AllowedHostsEnv::set("app.vaxo.security");
  EXPECT_FALSE(is_allowed_origin("http://localhost:3000"));
  AllowedHostsEnv::set("localhost");
  EXPECT_TRUE(is_allowed_origin("http://localhost:3000"));
}

// A blob: URL is judged by the URL inside it, so the one wrapping the app's address passes and
// blob:null fails. data: and about:blank have opaque origins that match no host.
TEST(IsAllowedPageOrigin, UsesTheUrlsOrigin) {
  AllowedHostsEnv env(std::nullopt);
  EXPECT_TRUE(is_allowed_page_origin("https://app.vaxo.security:8443/some/page?x#y"));
  EXPECT_TRUE(is_allowed_page_origin("blob:https://app.vaxo.security/0b9f"));
  EXPECT_TRUE(is_allowed_page_origin("http://localhost:3000/index.html"));
  EXPECT_FALSE(is_allowed_page_origin("data:text/html,<p>x"));
  EXPECT_FALSE(is_allowed_page_origin("about:blank"));
  EXPECT_FALSE(is_allowed_page_origin("blob:null/0b9f"));
  EXPECT_FALSE(is_allowed_page_origin("https://evil.example/"));
  // A blob: URL inside a blob: URL has an opaque origin, however deep.
  EXPECT_FALSE(is_allowed_page_origin("blob:blob:https://app.vaxo.security/0b9f"));
  EXPECT_FALSE(is_allowed_page_origin("blob:blob:blob:http://localhost:3000/0b9f"));
}

// Host names are compared after the URL standard's non-transitional mapping:
// the capital sharp s is not "ss".
TEST(IsAllowedPageOrigin, ComparesInternationalNamesNonTransitionally) {
  // With "ss.example" listed, both the capital sharp s (E1 BA 9E) and the small one (C3 9F) must
  // be refused; a transitional mapping would turn the small one into "ss" and let it in.
  AllowedHostsEnv env("ss.example");
  EXPECT_TRUE(is_allowed_page_origin("https://ss.example/"));
  EXPECT_FALSE(is_allowed_page_origin("https://\xE1\xBA\x9E.example/"));
  EXPECT_FALSE(is_allowed_page_origin("https://\xC3\x9F.example/"));
  AllowedHostsEnv::set("xn--zca.example");
  EXPECT_TRUE(is_allowed_page_origin("https://\xE1\xBA\x9E.example/"));
}

// Both conditions are needed. The label is compared with case, so "Main" fails on an allowed page,
// and a window without a URL fails despite the right label.
TEST(IsTrustedMainPage, NeedsTheMainLabelAndAnAllowedPage) {
  AllowedHostsEnv env(std::nullopt);
  EXPECT_TRUE(is_trusted_main_page(FixedCallingWindow("main", "https://app.vaxo.security:8443/app")));
  EXPECT_FALSE(is_trusted_main_page(FixedCallingWindow("vaxo-chat", "https://app.vaxo.security/app")));
  EXPECT_FALSE(is_trusted_main_page(FixedCallingWindow("Main", "https://app.vaxo.security/app")));
  EXPECT_FALSE(is_trusted_main_page(FixedCallingWindow("main", std::nullopt)));
  EXPECT_FALSE(is_trusted_main_page(FixedCallingWindow("main", "about:blank")));
  EXPECT_FALSE(is_trusted_main_page(FixedCallingWindow("main", "data:text/html,x")));
}

}  // namespace
}  // namespace vaxo
