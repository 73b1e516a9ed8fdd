#pragma once
// The scope tests of the two commands that hand a target to the desktop's
// default handler: the opener's `open_url` (its plugin's global scope: mailto:,
// tel:, http:// and https:// links) and the shell's `open` (its command scope:
// http and https links). Pure checks; the launch itself goes without a shell.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/access/patterns.hpp"
#include "framework/access/permission_manifest.hpp"
#include "support/result.hpp"

namespace vaxo {

struct AccessTable;

// The opener's scope: "url" glob patterns, matched against the whole URL text
// as the page passed it (case-sensitive; "/" has no special meaning).
struct OpenerScope {
  std::vector<GlobPattern> allow;
  std::vector<GlobPattern> deny;
};

// Each value must be an object with a string member "url" holding a glob.
Result<OpenerScope> decode_opener_scope(const ScopeRules& rules);

// "Not allowed to open url " + url, and " with " + app when one is named.
std::string open_url_refusal(std::string_view url, std::optional<std::string_view> with);

// Denied values first, then allowed ones. A call naming an application to open
// the URL with is refused: only the desktop's default handler is used.
Status check_open_url(const OpenerScope& scope, std::string_view url, std::optional<std::string_view> with);

// The same against the table's global scope of "opener" (decoded once, cached).
Status check_open_url(const AccessTable& table, std::string_view url, std::optional<std::string_view> with);

// The shell's open scope: each value an object with string members "scheme"
// and "path" (a glob over the whole target).
struct ShellOpenScope {
  struct Entry {
    std::string scheme;
    GlobPattern path;
  };
  std::vector<Entry> allow;
  std::vector<Entry> deny;
};

Result<ShellOpenScope> decode_shell_open_scope(const ScopeRules& rules);

// Admits a target whose scheme (the text before the first ':') and whole text
// match an allowed entry and no denied one; an empty scope admits nothing.
// Refused like the opener: "Not allowed to open url " + target [+ " with " + app].
Status check_shell_open(const ShellOpenScope& scope, std::string_view target, std::optional<std::string_view> with);

// The same against the command scopes the admitting rules bring (`scope_refs`
// of the admission), each decoded once and cached.
Status check_shell_open(const AccessTable& table, const std::vector<std::uint64_t>& scope_refs,
                        std::string_view target, std::optional<std::string_view> with);

}  // namespace vaxo
