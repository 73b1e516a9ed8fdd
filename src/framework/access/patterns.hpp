#pragma once
// The two kinds of pattern the access table holds: glob patterns for window and
// webview labels, and URL patterns for the pages that may call; and the test
// that a URL is the program's own content. Platform-free.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

// A glob over a whole text, case-sensitive: "*" any run of characters, "?" one
// character, "[abc]", "[a-z]", "[!a]" (or "[^a]") one character of a set.
// "/", "\" and a leading "." have no special meaning; "main" matches "main"
// alone. Characters are UTF-8 code points (invalid bytes match only themselves).
class GlobPattern {
 public:
  static Result<GlobPattern> compile(std::string_view text);

  bool matches(std::string_view text) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Set } kind;
    char32_t ch = 0;                                   // Literal
    bool negated = false;                              // Set
    std::vector<std::pair<char32_t, char32_t>> ranges;  // Set
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// A URL split into the components that URL patterns match. Built from a
// committed web-view URL; the host and scheme are lowercased, a scheme's
// default port and an empty path of http(s) are normalised away.
struct UrlParts {
  std::string protocol;  // "https" (no ':')
  std::string username;
  std::string password;
  std::string hostname;  // IPv6 in brackets
  std::string port;      // "" for the scheme's default port or none
  std::string pathname;
  std::string search;    // without '?'
  std::string hash;      // without '#'
};

// Parses an absolute URL; nullopt when it does not parse (such a caller is
// matched by no pattern).
std::optional<UrlParts> parse_url_parts(std::string_view url);

// A URL pattern written as a constructor string ("https://host/*",
// "http://localhost:*"). In every component "*" matches any run of characters,
// "/" included; a component the text leaves out matches anything, as do an
// empty search or hash and a pathname that is empty or "/". Named groups,
// regular expressions and the other special forms are refused at compile time.
class UrlPattern {
 public:
  static Result<UrlPattern> compile(std::string_view text);

  bool matches(const UrlParts& url) const;
  bool matches(std::string_view url) const;  // false when the URL does not parse

  // The compiled components, for inspection ("*" where anything matches).
  const std::string& protocol() const { return parts_.protocol; }
  const std::string& username() const { return parts_.username; }
  const std::string& password() const { return parts_.password; }
  const std::string& hostname() const { return parts_.hostname; }
  const std::string& port() const { return parts_.port; }
  const std::string& pathname() const { return parts_.pathname; }
  const std::string& search() const { return parts_.search; }
  const std::string& hash() const { return parts_.hash; }

 private:
  UrlParts parts_;  // each a component pattern
};

// True when both URLs parse and name the same scheme, host and port (a
// scheme's default port counts as written).
bool same_origin(std::string_view a, std::string_view b);

// The built-in content's origin is own content: scheme "app", host
// "localhost", no port and no user information, any path.
bool is_own_content_url(std::string_view url);

}  // namespace vaxo
