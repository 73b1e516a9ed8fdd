#pragma once
// URL parsing as browsers do it (the WHATWG URL standard): special schemes,
// host parsing with every IPv4 number form, IPv6, international domain names
// (UTS #46, non-transitional, through libidn2), default ports, origins, and the
// application/x-www-form-urlencoded format. Every part of the program that
// looks at a URL parses it here, so hosts and origins compare the same way
// everywhere.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

class Url;

// An origin: a (scheme, host, port) tuple, or opaque.
struct UrlOrigin {
  bool opaque = true;
  std::string scheme;  // tuple origins only
  std::string host;    // serialised host
  std::optional<std::uint16_t> port;  // none when the scheme's default

  // "scheme://host[:port]", or "null" for an opaque origin.
  std::string serialize() const;
  bool operator==(const UrlOrigin&) const = default;
};

class Url {
 public:
  // Parses `input` as an absolute URL, or relative to `base` when one is given.
  // The error texts name the first fault found ("relative URL without a base",
  // "invalid port number", "invalid IPv4 address", ...).
  static Result<Url> parse(std::string_view input, const Url* base = nullptr);

  // The whole URL, serialised.
  const std::string& href() const { return href_; }
  // Lower-case scheme without the ":".
  const std::string& scheme() const { return scheme_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host (domains lower case and ASCII, IPv4 dotted decimal,
  // IPv6 in brackets); none for URLs without a host. May be empty ("file:///").
  const std::optional<std::string>& host() const { return host_; }
  // The port when the URL names one other than the scheme's default.
  std::optional<std::uint16_t> port() const { return port_; }
  // The explicit port, else the scheme's default port, else none.
  std::optional<std::uint16_t> port_or_known_default() const;
  // The serialised path ("/a/b", or the opaque path of "mailto:x").
  std::string path() const;
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }
  bool is_special() const;

  UrlOrigin origin() const;

 private:
  friend class UrlParser;
  void rebuild_href();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;          // segments, unless the path is opaque
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// The default port of a special scheme (http 80, https 443, ws 80, wss 443,
// ftp 21); none for every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// application/x-www-form-urlencoded: parsing ("+" is a space, percent escapes
// decoded, invalid UTF-8 replaced) and the byte serialiser (space as "+",
// alphanumerics and "*-._" as they are, everything else %XX upper case).
std::vector<std::pair<std::string, std::string>> form_urlencoded_parse(std::string_view input);
std::string form_urlencoded_byte_serialize(std::string_view bytes);
std::string form_urlencoded_serialize(const std::vector<std::pair<std::string, std::string>>& pairs);

// The text of a URL fit for a log: the scheme, ":", "//" and the host when
// there is one, then the path. Never the user information, port, query or
// fragment, which can carry secrets (sign-in tokens and states).
std::string url_for_log(const Url& url);
// The same for a URL as text; text that does not parse is never logged.
std::string url_text_for_log(std::string_view text);

// Percent-decodes bytes ("%zz" and lone "%" stay as they are).
std::string percent_decode(std::string_view input);

}  // namespace vaxo
