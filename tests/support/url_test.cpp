// The URL parser against the cases the allow-list and the authorization rely on:
// normalisation of scheme and host, every IPv4 number form, IPv6 compression,
// international names, default ports, origins, and failures.
#include <gtest/gtest.h>

#include "support/url.hpp"

namespace vaxo {
namespace {

struct UrlCase {
  const char* input;
  const char* href;    // nullptr: parsing fails
  const char* host;    // nullptr: no host
  const char* origin;  // serialised origin
};

TEST(Url, ParsesAndNormalises) {
  const UrlCase cases[] = {
      {"HTTPS://App.Vaxo.Security:443/x", "https://app.vaxo.security/x", "app.vaxo.security", "https://app.vaxo.security"},
      {"https://host:0443", "https://host/", "host", "https://host"},
      {"http://host:443/", "http://host:443/", "host", "http://host:443"},
      {"https://host:8443/a?b#c", "https://host:8443/a?b#c", "host", "https://host:8443"},
      {"http://0x7f.1/", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://0x7f000001", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://2130706433", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://0177.0.0.1", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://127.1", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://127.0.0.1.", "http://127.0.0.1/", "127.0.0.1", "http://127.0.0.1"},
      {"http://0x", "http://0.0.0.0/", "0.0.0.0", "http://0.0.0.0"},
      {"http://256.0.0.1", nullptr, nullptr, nullptr},
      {"http://1.2.3.4.5", nullptr, nullptr, nullptr},
      {"http://1.2.3.09", nullptr, nullptr, nullptr},
      {"http://foo.09", nullptr, nullptr, nullptr},
      {"http://foo.0x", nullptr, nullptr, nullptr},
      {"http://1.2.3.4294967296", nullptr, nullptr, nullptr},
      {"http://1.2.65536", nullptr, nullptr, nullptr},
      {"http://foo.1a/", "http://foo.1a/", "foo.1a", "http://foo.1a"},
      {"http://[::1]:8080/", "http://[::1]:8080/", "[::1]", "http://[::1]:8080"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/", "[::1]", "http://[::1]"},
      {"http://[::ffff:127.0.0.1]", "http://[::ffff:7f00:1]/", "[::ffff:7f00:1]", "http://[::ffff:7f00:1]"},
      {"http://[1:0:0:2:0:0:0:3]", "http://[1:0:0:2::3]/", "[1:0:0:2::3]", "http://[1:0:0:2::3]"},
      {"http://[1:0:1:0:1:0:1:0]", "http://[1:0:1:0:1:0:1:0]/", "[1:0:1:0:1:0:1:0]", "http://[1:0:1:0:1:0:1:0]"},
      {"http://[ABCD::]", "http://[abcd::]/", "[abcd::]", "http://[abcd::]"},
      {"http://[::1", nullptr, nullptr, nullptr},
      {"http://[1::2::3]", nullptr, nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]", nullptr, nullptr, nullptr},
      {"http://[::1.2.3]", nullptr, nullptr, nullptr},
      {"https://B\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/", "xn--fa-hia.de", "https://xn--fa-hia.de"},
      // UTS #46 non-transitional, as the URL standard asks: sharp s stays, also
      // when written as the capital U+1E9E.
      {"https://\xE1\xBA\x9E.example/", "https://xn--zca.example/", "xn--zca.example", "https://xn--zca.example"},
      {"http://fa\xC3\x9F.ExAmPlE/", "http://xn--fa-hia.example/", "xn--fa-hia.example", "http://xn--fa-hia.example"},
      {"http://FA\xE1\xBA\x9E.ExAmPlE/", "http://xn--fa-hia.example/", "xn--fa-hia.example", "http://xn--fa-hia.example"},
      {"https://\xCE\xA3\xCE\xB1\xCF\x82.example/", "https://xn--mxa8ab.example/", "xn--mxa8ab.example", "https://xn--mxa8ab.example"},
      {"https://XN--BCHER-KVA.example/", "https://xn--bcher-kva.example/", "xn--bcher-kva.example", "https://xn--bcher-kva.example"},
      {"https://example.com./", "https://example.com./", "example.com.", "https://example.com."},
      {"https://user:pa ss@host/", "https://user:pa%20ss@host/", "host", "https://host"},
      {"https://@host/", "https://host/", "host", "https://host"},
      {"https://a@b@host/", "https://a%40b@host/", "host", "https://host"},
      {"https://%41.com/", "https://a.com/", "a.com", "https://a.com"},
      {"https://ho st/", nullptr, nullptr, nullptr},
      {"https://a%00.com/", nullptr, nullptr, nullptr},
      {"https://host:65536/", nullptr, nullptr, nullptr},
      {"https://host:12a/", nullptr, nullptr, nullptr},
      {"https:", nullptr, nullptr, nullptr},
      {"https://", nullptr, nullptr, nullptr},
      {"https://user@/", nullptr, nullptr, nullptr},
      {"relative/path", nullptr, nullptr, nullptr},
      {"", nullptr, nullptr, nullptr},
      {"https://host/a/./b/../c", "https://host/a/c", "host", "https://host"},
      {"http://h/%2e%2E/x/%2e", "http://h/x/", "h", "http://h"},
      {"  https://h/\t x \n", "https://h/%20x", "h", "https://h"},
      {"https:\\\\host\\path", "https://host/path", "host", "https://host"},
      {"https:host/p", "https://host/p", "host", "https://host"},
      {"https://host/q?a b'\"#f g`", "https://host/q?a%20b%27%22#f%20g%60", "host", "https://host"},
      {"https://host/\xC3\xA9{}", "https://host/%C3%A9%7B%7D", "host", "https://host"},
      {"sc://Host:1/p?a b'", "sc://Host:1/p?a%20b'", "Host", "null"},
      {"sc://h/", "sc://h/", "h", "null"},
      {"sc:/a/b", "sc:/a/b", nullptr, "null"},
      {"mailto:X@y", "mailto:X@y", nullptr, "null"},
      {"data:text/html,<b>", "data:text/html,<b>", nullptr, "null"},
      {"about:blank", "about:blank", nullptr, "null"},
      {"blob:https://app.vaxo.security/uuid", "blob:https://app.vaxo.security/uuid", nullptr, "https://app.vaxo.security"},
      {"blob:not a url", "blob:not a url", nullptr, "null"},
      // A blob: URL has its inner URL's origin only when that one is http or https.
      {"blob:https://example.com:443/", "blob:https://example.com:443/", nullptr, "https://example.com"},
      {"blob:http://example.org:88/x?q#f", "blob:http://example.org:88/x?q#f", nullptr, "http://example.org:88"},
      {"blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", "blob:d3958f5c-0777-0845-9dcf-2cb28783acaf", nullptr, "null"},
      {"blob:", "blob:", nullptr, "null"},
      {"blob:blob:", "blob:blob:", nullptr, "null"},
      {"blob:blob:https://example.org/", "blob:blob:https://example.org/", nullptr, "null"},
      {"blob:about:blank", "blob:about:blank", nullptr, "null"},
      {"blob:file://host/path", "blob:file://host/path", nullptr, "null"},
      {"blob:ftp://host/path", "blob:ftp://host/path", nullptr, "null"},
      {"blob:ws://example.org/", "blob:ws://example.org/", nullptr, "null"},
      {"blob:wss://example.org/", "blob:wss://example.org/", nullptr, "null"},
      {"blob:http%3a//example.org/", "blob:http%3a//example.org/", nullptr, "null"},
      {"file:///tmp/x", "file:///tmp/x", "", "null"},
      {"file://localhost/tmp", "file:///tmp", "", "null"},
      {"file:///C|/x", "file:///C:/x", "", "null"},
      {"ws://h:80/", "ws://h/", "h", "ws://h"},
      {"ftp://h:21/", "ftp://h/", "h", "ftp://h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto url = Url::parse(c.input);
    if (!c.href) {
      EXPECT_FALSE(url.ok()) << url->href();
      continue;
    }
    ASSERT_TRUE(url.ok()) << url.error();
    EXPECT_EQ(url->href(), c.href);
    if (c.host) {
      ASSERT_TRUE(url->host().has_value());
      EXPECT_EQ(*url->host(), c.host);
    } else {
      EXPECT_FALSE(url->host().has_value());
    }
    EXPECT_EQ(url->origin().serialize(), c.origin);
    // Serialising is stable: the href parses to itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->href(), url->href());
  }
}

// Nested blob: prefixes cost one parse, not one per prefix: a megabyte of
// them neither recurses off the stack nor takes quadratic time.
TEST(Url, DeeplyNestedBlobHasAnOpaqueOrigin) {
  std::string input;
  for (int i = 0; i < 200000; ++i) input += "blob:";
  input += "https://example.com/";
  auto url = Url::parse(input);
  ASSERT_TRUE(url.ok()) << url.error();
  EXPECT_TRUE(url->origin().opaque);
}

TEST(Url, ExposesComponents) {
  auto url = Url::parse("https://us%65r:p%40ss@[::1]:8443/a/b?q=1#frag");
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "us%65r");
  EXPECT_EQ(url->password(), "p%40ss");
  EXPECT_EQ(url->host(), "[::1]");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "q=1");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_TRUE(url->is_special());

  auto plain = Url::parse("https://h");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->port().has_value());
  EXPECT_EQ(plain->port_or_known_default(), 443);
  EXPECT_FALSE(plain->query().has_value());
  EXPECT_FALSE(plain->fragment().has_value());
}

TEST(Url, ResolvesAgainstABase) {
  auto base = Url::parse("https://h/a/b/c?x#y");
  ASSERT_TRUE(base.ok());
  const std::pair<const char*, const char*> cases[] = {
      {"../x", "https://h/a/x"},
      {"//other/p", "https://other/p"},
      {"?q", "https://h/a/b/c?q"},
      {"#f", "https://h/a/b/c?x#f"},
      {"/desktop-callback?token=1", "https://h/desktop-callback?token=1"},
      {"", "https://h/a/b/c?x"},
      {"http://e/", "http://e/"},
  };
  for (const auto& [input, expected] : cases) {
    auto url = Url::parse(input, &*base);
    ASSERT_TRUE(url.ok()) << input;
    EXPECT_EQ(url->href(), expected) << input;
  }
  auto opaque = Url::parse("mailto:x");
  EXPECT_FALSE(Url::parse("y", &*opaque).ok());
}

TEST(Url, ErrorTextsNameTheFault) {
  EXPECT_EQ(Url::parse("no scheme").error(), "relative URL without a base");
  EXPECT_EQ(Url::parse("https://h:99999").error(), "invalid port number");
  EXPECT_EQ(Url::parse("https://1.2.3.256").error(), "invalid IPv4 address");
  EXPECT_EQ(Url::parse("https://[::g]").error(), "invalid IPv6 address");
  EXPECT_EQ(Url::parse("https://a<b").error(), "invalid domain character");
  EXPECT_EQ(Url::parse("https://").error(), "empty host");
}

TEST(FormUrlencoded, ParsesAndSerialises) {
  auto pairs = form_urlencoded_parse("a=1&b=x+y%20z&&c&a=2&%zz=%C3%A9&bad=%FF");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "1"}, {"b", "x y z"}, {"c", ""}, {"a", "2"}, {"%zz", "\xC3\xA9"}, {"bad", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
  EXPECT_EQ(form_urlencoded_byte_serialize("a b&c=d/\xC3\xA9*-._~"), "a+b%26c%3Dd%2F%C3%A9*-._%7E");
  EXPECT_EQ(form_urlencoded_serialize({{"token", "a b"}, {"desktop_state", "x&y"}}), "token=a+b&desktop_state=x%26y");
}

}  // namespace
}  // namespace vaxo
