#pragma once
// Admission of IPC calls against the access table, and the two kinds of
// pattern the table holds: glob patterns for window and webview labels, and URL
// patterns for the pages that may call. Platform-free (GLib only): the web-view
// layer calls `admit_ipc_call` for every call after checking the invoke key.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace vaxo {

struct AccessTable;
struct AccessRule;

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

// The built-in content's origin is own content: scheme "app", host
// "localhost", no port and no user information, any path.
bool is_own_content_url(std::string_view url);

// Where an admitted call goes. A key "plugin:NAME|COMMAND" goes to the plugin
// NAME with COMMAND alone (up to a further "|"); any other key is one of the
// program's own commands, under its bare name.
struct CommandRoute {
  bool to_plugin = false;
  std::string plugin;   // to_plugin only
  std::string command;  // the plugin's command name, or the program's command key
};
CommandRoute route_command_key(std::string_view key);

// The program's own commands (the 29 that its permissions name).
bool is_program_command(std::string_view key);

// Refusal texts, answered to the page as a JSON string.
std::string not_allowed_by_acl(std::string_view key);          // "Command K not allowed by ACL"
std::string command_not_found(std::string_view name);          // "Command N not found"
std::string plugin_not_found(std::string_view plugin);         // "plugin P not found"

struct Admission {
  // Absent when the call is admitted; else the exact text to reject it with.
  std::optional<std::string> refusal;
  CommandRoute route;
  // Every rule that admitted the call, in stored order. Points into the table,
  // which outlives every call.
  std::vector<const AccessRule*> rules;

  bool admitted() const { return !refusal.has_value(); }
  // The command scopes the admitting rules bring, in order.
  std::vector<std::uint64_t> scope_refs() const;
};

// Admits one call: deny rules first (any label), then allow rules whose origin
// matches the caller and whose window (or webview) label pattern matches. The
// caller is classified from the main frame's committed URL, never from anything
// the message says. An admitted call is routed; page-side calls of the updater
// plugin are answered "Command NAME not found" (installation goes only through
// the Help menu's update flow).
Admission admit_ipc_call(const AccessTable& table, std::string_view window_label, std::string_view webview_label,
                         std::string_view command_key, std::string_view committed_url);

// The same against the process-wide table, for a window whose web view carries
// the window's own label.
Admission admit_ipc_call(std::string_view window_label, std::string_view command_key,
                         std::string_view committed_url);

}  // namespace vaxo
