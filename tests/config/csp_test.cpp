#include "config/csp.hpp"

#include <gtest/gtest.h>

#include <set>

#include "config/service.hpp"
#include "page_text.hpp"

namespace vaxo {
namespace {

TEST(ContentSecurityPolicy, NamesEveryDirectiveWithItsSourcesInOrder) {
  const std::string service(service_origin());
  const std::string backend = origin_with_scheme(backend_origin(), "https");
  const std::string realtime = origin_with_scheme(realtime_origin(), "https");
  const std::string expected =
      "default-src 'self' http://localhost:* " + service + " " + backend +
      "; script-src 'self' 'unsafe-inline' http://localhost:* " + service +
      "; style-src 'self' 'unsafe-inline' http://localhost:* " + service +
      "; img-src 'self' data: https: blob:"
      "; font-src 'self' data: https:"
      "; connect-src 'self' http://localhost:* ws://localhost:* http://127.0.0.1:* " + service + " " +
      origin_with_scheme(service, "wss") + " " + backend + " " + origin_with_scheme(backend, "wss") + " " +
      realtime + " " + origin_with_scheme(realtime, "wss") +
      "; frame-src 'self' blob:"
      "; media-src 'self' blob:;";
  EXPECT_EQ(content_security_policy(), expected);
  EXPECT_EQ(security_settings().csp, expected);
}

TEST(ContentSecurityPolicy, OriginsAreBareSchemeAndHost) {
  EXPECT_EQ(service_origin(), std::string("https://") + std::string(service_host()));
  const std::string policy = content_security_policy();
  for (const auto& source : test::directive_sources(policy, "connect-src")) {
    auto sep = source.find("://");
    if (sep == std::string::npos) continue;
    std::string host = source.substr(sep + 3);
    EXPECT_EQ(host.find('/'), std::string::npos) << source;
    if (source.find("localhost") == std::string::npos && source.find("127.0.0.1") == std::string::npos) {
      EXPECT_EQ(host.find(':'), std::string::npos) << source;
    }
  }
  // Each endpoint appears under https and wss, and only once each.
  auto connect = test::directive_sources(policy, "connect-src");
  EXPECT_EQ(std::set<std::string>(connect.begin(), connect.end()).size(), connect.size());
}

TEST(ContentSecurityPolicy, LocalDevelopmentOriginOnlyWhereAdmitted) {
  const std::string policy = content_security_policy();
  struct Case {
    const char* directive;
    bool localhost, ws_localhost, loopback_ip;
  };
  const Case cases[] = {
      {"default-src", true, false, false}, {"script-src", true, false, false},
      {"style-src", true, false, false},   {"connect-src", true, true, true},
      {"img-src", false, false, false},    {"font-src", false, false, false},
      {"frame-src", false, false, false},  {"media-src", false, false, false},
  };
  for (const auto& c : cases) {
    auto sources = test::directive_sources(policy, c.directive);
    ASSERT_FALSE(sources.empty()) << c.directive;
    auto has = [&](const char* s) { return std::find(sources.begin(), sources.end(), s) != sources.end(); };
    EXPECT_EQ(has("http://localhost:*"), c.localhost) << c.directive;
    EXPECT_EQ(has("ws://localhost:*"), c.ws_localhost) << c.directive;
    EXPECT_EQ(has("http://127.0.0.1:*"), c.loopback_ip) << c.directive;
  }
}

TEST(ContentSecurityPolicy, AddingSourcesKeepsTheForm) {
  struct Case {
    const char* policy;
    const char* directive;
    std::vector<std::string> sources;
    const char* expected;
  };
  const Case cases[] = {
      {"a x; b y;", "b", {"'z'"}, "a x; b y 'z';"},
      {"a x; b y;", "a", {"1", "2"}, "a x 1 2; b y;"},
      {"a x; b y;", "c", {"q"}, "a x; b y; c q;"},       // absent: appended
      {"a x; b y;", "b", {}, "a x; b y;"},               // nothing to add
      {"a  x ;b y", "b", {"z"}, "a x; b y z;"},          // normalised spacing, final ";"
      {"", "script-src", {"'s'"}, "script-src 's';"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_policy_sources(c.policy, c.directive, c.sources), c.expected) << c.policy;
}

TEST(ContentSecurityPolicy, PageAdjustmentAddsDigestsAndNonce) {
  const std::vector<PolicyDigest> digests = {
      {PolicyDigest::Kind::Script, "'sha256-AAA='"},
      {PolicyDigest::Kind::Style, "'sha256-BBB='"},
  };
  const std::string adjusted = policy_for_page(content_security_policy(), digests, "n0nce");
  auto scripts = test::directive_sources(adjusted, "script-src");
  auto styles = test::directive_sources(adjusted, "style-src");
  EXPECT_EQ(scripts.back(), "'sha256-AAA='");
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), "'sha256-BBB='"), 0);
  ASSERT_GE(styles.size(), 2u);
  EXPECT_EQ(styles[styles.size() - 2], "'sha256-BBB='");
  EXPECT_EQ(styles.back(), "'nonce-n0nce'");
  EXPECT_EQ(adjusted.back(), ';');
  // Nothing else changes.
  EXPECT_EQ(test::directive_sources(adjusted, "connect-src"),
            test::directive_sources(content_security_policy(), "connect-src"));
}

TEST(ContentSecurityPolicy, HashSourceIsSha256InBase64) {
  // SHA-256("abc"), a published test vector.
  EXPECT_EQ(csp_hash_source("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  EXPECT_EQ(csp_hash_source("").size(), 53u);
}

TEST(ContentSecurityPolicy, NoncesAreFreshAndAttributeSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    std::string n = fresh_style_nonce();
    EXPECT_EQ(n.size(), 24u);  // 16 random bytes
    EXPECT_EQ(n.find_first_of("\"'<>& ;"), std::string::npos) << n;
    seen.insert(n);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace vaxo
