/*
 * Compiles label globs and URL patterns, matches texts against them, and tells whether a URL
 * belongs to the built-in content. A pattern is compiled once and matching leaves it unchanged.
 * Both matchers run the same scan with one backtracking point, globs over code points and URL
 * components over bytes. A compiled URL pattern and a parsed URL share the UrlParts form, so both
 * sides must be normalised alike: lowercase host, and a default port as an empty string. A URL
 * that does not parse simply matches nothing.
 */
#include "framework/access/patterns.hpp"

#include <algorithm>

#include "framework/app_config.hpp"
#include "support/url.hpp"

namespace vaxo {
namespace {

// ---- UTF-8 code points (invalid bytes stand for themselves, above Unicode) ----

constexpr char32_t kRawByteBase = 0x110000;

// An invalid byte becomes 0x110000 plus its value, so 0xFF yields 0x1100FF. That lies above every
// real code point and can equal only the same raw byte.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    std::size_t len = 0;
    char32_t cp = 0;
    // Bytes 0xC0 and 0xC1 could only begin overlong forms, and 0xF5 upwards would pass 0x10FFFF.
    // These and stray continuation bytes fit no branch, keep len 0 and count as invalid.
    if (b < 0x80) {
      len = 1;
      cp = b;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    }
    // The length test must come before the loop, which reads p[i + k]; a sequence cut off by the
    // end of the text is never read past it. Each continuation byte adds six bits: E2 82 AC gives
    // 0x2, 0x82, then 0x20AC.
    bool valid = len > 0 && i + len <= n;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above Unicode. Two-byte forms need no test,
    // since a lead byte of at least 0xC2 already gives 0x80 or more.
    if (valid && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      valid = false;
    }
    if (!valid) {
      // Only the one byte is consumed, so whatever follows a broken lead byte is decoded afresh:
      // 0xC3 followed by "a" gives 0x1100C3 and then "a".
      out.push_back(kRawByteBase + b);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// ---- Component patterns of URL patterns: literals and "*" ----

bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Classic greedy match with backtracking to the last '*'; linear in practice.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before equality, because a '*' in the text would otherwise use up the pattern's '*'
    // as a plain character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // The latest '*' swallows one more byte and the rest of the pattern is tried again. For
      // "*ab" on "aab", 'b' fails against the second 'a', mark moves to 1, and "ab" then matches
      // from there.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over here means the text ended too early; only trailing stars may match nothing.
  return p == pattern.size();
}

// Changes only A to Z, whatever the locale; other bytes pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Characters a canonical URL never holds raw; a URL with one is refused so
// that no two parsers can read it differently.
bool has_unsafe_url_char(std::string_view url) {
  return std::any_of(url.begin(), url.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || u >= 0x80 || c == '\\';
  });
}

// Special forms of the URL pattern syntax this program does not use.
bool has_pattern_syntax(std::string_view component) {
  // Runs on components already split, so the ':' before a port or password is gone and one still
  // present counts as syntax.
  return component.find_first_of(":(){}+?\\") != std::string_view::npos;
}

std::string_view own_content_host() {
  static_assert(kAppOrigin.starts_with(kAppScheme) && kAppOrigin.substr(kAppScheme.size()).starts_with("://"));
  return kAppOrigin.substr(kAppScheme.size() + 3);
}

}  // namespace

// ---- GlobPattern ----

Result<GlobPattern> GlobPattern::compile(std::string_view text) {
  // Turns the code points into tokens, so "a*[0-9]" becomes Literal, AnyRun, Set. A reversed range
  // or an unclosed class fails the whole compile.
  GlobPattern g;
  g.text_ = std::string(text);
  const std::vector<char32_t> cps = code_points(text);
  for (std::size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == U'*') {
      // Adjacent stars collapse into one token, as "a**b" means the same as "a*b".
      if (g.tokens_.empty() || g.tokens_.back().kind != Token::Kind::AnyRun) {
        g.tokens_.push_back(Token{Token::Kind::AnyRun, 0, false, {}});
      }
    } else if (c == U'?') {
      g.tokens_.push_back(Token{Token::Kind::AnyOne, 0, false, {}});
    } else if (c == U'[') {
      Token set{Token::Kind::Set, 0, false, {}};
      std::size_t j = i + 1;
      if (j < cps.size() && (cps[j] == U'!' || cps[j] == U'^')) {
        set.negated = true;
        ++j;
      }
      bool closed = false;
      bool first = true;
      while (j < cps.size()) {
        // A ']' in first place, also after '!' or '^', is a member of the set: "[]a]" accepts ']'
        // or 'a'. So "[]" is unclosed, and a set is never empty.
        if (cps[j] == U']' && !first) {
          closed = true;
          break;
        }
        first = false;
        char32_t lo = cps[j];
        char32_t hi = lo;
        // A '-' makes a range only between two members; in "[a-]" it stands for itself.
        if (j + 2 < cps.size() && cps[j + 1] == U'-' && cps[j + 2] != U']') {
          hi = cps[j + 2];
          j += 2;
          if (hi < lo) return err("invalid range in glob pattern " + g.text_);
        }
        set.ranges.emplace_back(lo, hi);
        ++j;
      }
      if (!closed) return err("unclosed character class in glob pattern " + g.text_);
      g.tokens_.push_back(std::move(set));
      // Leaves i on the closing ']', which the loop's own increment then steps over.
      i = j;
    } else {
      g.tokens_.push_back(Token{Token::Kind::Literal, c, false, {}});
    }
  }
  return g;
}

// The same scan as wildcard_match, with tokens in place of pattern bytes, so "?" takes one whole
// code point, however many bytes encode it.
bool GlobPattern::matches(std::string_view text) const {
  const std::vector<char32_t> t = code_points(text);
  auto one = [](const Token& tok, char32_t c) {
    switch (tok.kind) {
      case Token::Kind::Literal:
        return tok.ch == c;
      case Token::Kind::AnyOne:
        return true;
      case Token::Kind::Set: {
        bool in = std::any_of(tok.ranges.begin(), tok.ranges.end(),
                              [c](const auto& r) { return r.first <= c && c <= r.second; });
        // Negation flips the result: for "[!a]", 'b' is not in the ranges, and false != true gives
        // a match.
        return in != tok.negated;
      }
      case Token::Kind::AnyRun:
        // The scan below handles AnyRun itself before calling this, so the case only completes the
        // switch.
        break;
    }
    return false;
  };
  std::size_t p = 0, i = 0, star = SIZE_MAX, mark = 0;
  while (i < t.size()) {
    if (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) {
      star = p++;
      mark = i;
    } else if (p < tokens_.size() && one(tokens_[p], t[i])) {
      ++p;
      ++i;
    } else if (star != SIZE_MAX) {
      p = star + 1;
      i = ++mark;
    } else {
      return false;
    }
  }
  while (p < tokens_.size() && tokens_[p].kind == Token::Kind::AnyRun) ++p;
  return p == tokens_.size();
}

// ---- URLs ----

std::optional<UrlParts> parse_url_parts(std::string_view url) {
  if (url.empty() || has_unsafe_url_char(url)) return std::nullopt;
  Result<Url> parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  const Url& u = *parsed;
  UrlParts parts;
  parts.protocol = u.scheme();
  parts.username = u.username();
  parts.password = u.password();
  parts.pathname = u.path();
  // A missing query and an empty one both become "", and so do fragments; patterns cannot tell
  // them apart.
  parts.search = u.query().value_or("");
  parts.hash = u.fragment().value_or("");
  const std::optional<std::string>& host = u.host();
  // Schemes with a default port (http, https, ws, wss, ftp) always have an authority.
  if (default_port(parts.protocol)) {
    // Such a URL is always written "scheme://host…" with a host; any other
    // spelling is read differently by different parsers.
    if (!url.substr(parts.protocol.size()).starts_with("://") || !host || host->empty()) {
      return std::nullopt;
    }
    if (parts.pathname.empty()) parts.pathname.assign(1, '/');
  }
  // Other schemes may have no host at all; hostname then stays empty, which a "*" pattern still
  // matches.
  if (host) parts.hostname = ascii_lower(*host);  // IPv6 already in brackets
  if (u.port()) parts.port = std::to_string(*u.port());  // none for the scheme's default
  return parts;
}

Result<UrlPattern> UrlPattern::compile(std::string_view text) {
  const std::string whole(text);
  auto refuse = [&whole](std::string_view why) { return err("invalid URL pattern " + whole + ": " + std::string(why)); };
  std::string_view rest = text;
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return refuse("no protocol");
  UrlPattern p;
  p.parts_.protocol = ascii_lower(rest.substr(0, colon));
  rest = rest.substr(colon + 1);
  if (!rest.starts_with("//")) return refuse("no authority");
  rest = rest.substr(2);

  // The authority is cut off first, so that an '@' or ':' later in the text is not taken for user
  // information or a port.
  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (const std::size_t at = auth.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = auth.substr(0, at);
    auth = auth.substr(at + 1);
    const std::size_t sep = userinfo.find(':');
    p.parts_.username = std::string(userinfo.substr(0, sep));
    if (sep != std::string_view::npos) p.parts_.password = std::string(userinfo.substr(sep + 1));
  }
  std::string_view host = auth;
  std::string_view port;
  // An IPv6 host contains colons itself, so the port is sought only after the bracket: "[::1]:80"
  // gives "[::1]" and "80".
  if (host.starts_with("[")) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return refuse("unclosed IPv6 host");
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(":")) return refuse("bad port");
    if (!port.empty()) port = port.substr(1);
  } else if (const std::size_t sep = host.find(':'); sep != std::string_view::npos) {
    port = host.substr(sep + 1);
    host = host.substr(0, sep);
  }
  if (host.empty()) return refuse("no host");
  p.parts_.hostname = ascii_lower(host);
  p.parts_.port = std::string(port);

  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  rest = rest.substr(path.size());
  std::string_view search;
  std::string_view hash;
  if (rest.starts_with("?")) {
    rest = rest.substr(1);
    search = rest.substr(0, rest.find('#'));
    rest = rest.substr(search.size());
  }
  if (rest.starts_with("#")) hash = rest.substr(1);
  p.parts_.pathname = (path.empty() || path == "/") ? "*" : std::string(path);
  p.parts_.search = search.empty() ? "*" : std::string(search);
  p.parts_.hash = hash.empty() ? "*" : std::string(hash);
  for (std::string* c : {&p.parts_.username, &p.parts_.password, &p.parts_.port}) {
    if (c->empty()) c->assign(1, '*');
  }
  // A scheme's default port is written as no port at all, as in parsed URLs.
  if (const std::optional<std::uint16_t> port = default_port(p.parts_.protocol);
      port && p.parts_.port == std::to_string(*port)) {
    p.parts_.port.clear();
  }
  for (const std::string* c : {&p.parts_.protocol, &p.parts_.username, &p.parts_.password, &p.parts_.hostname,
                               &p.parts_.port, &p.parts_.pathname, &p.parts_.search, &p.parts_.hash}) {
    // A bracketed IPv6 host is exempt because of its colons; the character test below still
    // applies to it.
    if (has_pattern_syntax(*c) && !(c == &p.parts_.hostname && c->starts_with("["))) {
      return refuse("unsupported pattern syntax");
    }
    if (has_unsafe_url_char(*c)) return refuse("unsupported character");
  }
  return p;
}

// All eight components must match, each on its own, so a '*' in the hostname can never stretch
// into the path.
bool UrlPattern::matches(const UrlParts& url) const {
  return wildcard_match(parts_.protocol, url.protocol) && wildcard_match(parts_.username, url.username) &&
         wildcard_match(parts_.password, url.password) && wildcard_match(parts_.hostname, url.hostname) &&
         wildcard_match(parts_.port, url.port) && wildcard_match(parts_.pathname, url.pathname) &&
         wildcard_match(parts_.search, url.search) && wildcard_match(parts_.hash, url.hash);
}

bool UrlPattern::matches(std::string_view url) const {
  std::optional<UrlParts> parts = parse_url_parts(url);
  return parts && matches(*parts);
}

// parse_url_parts insists on "://" only for schemes with a default port, so the raw text is tested
// for it here. The scheme comparison comes first, which ensures that the text is long enough for
// substr.
bool is_own_content_url(std::string_view url) {
  std::optional<UrlParts> parts = parse_url_parts(url);
  return parts && parts->protocol == kAppScheme && parts->hostname == own_content_host() && parts->port.empty() &&
         parts->username.empty() && parts->password.empty() && url.substr(kAppScheme.size()).starts_with("://");
}

bool same_origin(std::string_view a, std::string_view b) {
  auto key = [](std::string_view url) -> std::optional<std::string> {
    Result<Url> u = Url::parse(url);
    if (!u) return std::nullopt;
    const std::optional<std::uint16_t> port = u->port_or_known_default();
    return u->scheme() + "://" + u->host().value_or("") + ":" + (port ? std::to_string(*port) : "");
  };
  const std::optional<std::string> ka = key(a);
  const std::optional<std::string> kb = key(b);
  return ka && kb && *ka == *kb;
}

}  // namespace vaxo
