/*
 * Decides whether a link target may be handed over for opening, using allow and deny lists decoded
 * from JSON scope values. The table-based checks fetch decoded scopes through the access table's
 * caches and pass them to the checks on plain scopes, which make the decision. The opener reads a
 * single global scope, while the shell check merges the command scopes of the admitting rules. A
 * decoding error is returned as the check's failure, so nothing is admitted on a partly read
 * scope.
 */
#include "framework/access/opener_scope.hpp"

#include <algorithm>

#include "framework/access/access_table.hpp"

namespace vaxo {
namespace {

// A target with a control character is refused outright: no handler should
// see a line break or NUL smuggled inside a link.
bool has_control_char(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // char may be signed, and without the cast UTF-8 bytes from 0x80 up would then be negative and
    // count as below 0x20.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

Result<std::string> string_member(const Json& value, std::string_view name) {
  if (!value.is_object()) return err("invalid type: " + std::string(json_kind(value)) + ", expected a map");
  const Json* member = find_field(value, name);
  if (member == nullptr) return err("missing field `" + std::string(name) + "`");
  if (!member->is_string()) {
    return err("invalid type: " + std::string(json_kind(*member)) + " for field `" + std::string(name) +
               "`, expected a string");
  }
  return member->get<std::string>();
}

Status decode_url_list(const std::optional<std::vector<Json>>& values, std::vector<GlobPattern>& out) {
  // An absent list is treated as an empty one. In a present list, one bad value fails the whole
  // decoding, and entries already in `out` are discarded with the caller's scope.
  if (!values) return {};
  for (const Json& value : *values) {
    auto url = string_member(value, "url");
    if (!url) return err(url.error());
    auto glob = GlobPattern::compile(*url);
    if (!glob) return err(glob.error());
    out.push_back(std::move(glob.value()));
  }
  return {};
}

Status decode_shell_list(const std::optional<std::vector<Json>>& values, std::vector<ShellOpenScope::Entry>& out) {
  if (!values) return {};
  for (const Json& value : *values) {
    auto scheme = string_member(value, "scheme");
    if (!scheme) return err(scheme.error());
    auto path = string_member(value, "path");
    if (!path) return err(path.error());
    auto glob = GlobPattern::compile(*path);
    if (!glob) return err(glob.error());
    out.push_back(ShellOpenScope::Entry{std::move(scheme.value()), std::move(glob.value())});
  }
  return {};
}

bool any_matches(const std::vector<GlobPattern>& globs, std::string_view text) {
  return std::any_of(globs.begin(), globs.end(), [text](const GlobPattern& g) { return g.matches(text); });
}

bool entry_matches(const ShellOpenScope::Entry& entry, std::string_view target) {
  const std::size_t colon = target.find(':');
  // The glob sees the whole target, scheme included: for "mailto:x" the scheme compared is
  // "mailto" and the glob is tested on "mailto:x". A target without a colon never matches, and the
  // scheme comparison is case-sensitive.
  return colon != std::string_view::npos && target.substr(0, colon) == entry.scheme && entry.path.matches(target);
}

}  // namespace

Result<OpenerScope> decode_opener_scope(const ScopeRules& rules) {
  OpenerScope scope;
  if (Status s = decode_url_list(rules.allow, scope.allow); !s) return err(s.error());
  if (Status s = decode_url_list(rules.deny, scope.deny); !s) return err(s.error());
  return scope;
}

std::string open_url_refusal(std::string_view url, std::optional<std::string_view> with) {
  std::string text = "Not allowed to open url " + std::string(url);
  if (with) {
    text += " with ";
    text += *with;
  }
  return text;
}

Status check_open_url(const OpenerScope& scope, std::string_view url, std::optional<std::string_view> with) {
  // `with` refuses by being present, even if it is an empty string. An empty allow list admits
  // nothing, and the refusal text does not tell which test failed.
  if (with || has_control_char(url) || any_matches(scope.deny, url) || !any_matches(scope.allow, url)) {
    return err(open_url_refusal(url, with));
  }
  return {};
}

Status check_open_url(const AccessTable& table, std::string_view url, std::optional<std::string_view> with) {
  // A table without a global scope for this plugin decodes to two empty lists, so the check then
  // refuses every URL.
  auto scope = cached_global_scope<OpenerScope>(table, "opener", decode_opener_scope);
  if (!scope) return err(scope.error());
  return check_open_url(**scope, url, with);
}

Result<ShellOpenScope> decode_shell_open_scope(const ScopeRules& rules) {
  ShellOpenScope scope;
  if (Status s = decode_shell_list(rules.allow, scope.allow); !s) return err(s.error());
  if (Status s = decode_shell_list(rules.deny, scope.deny); !s) return err(s.error());
  return scope;
}

Status check_shell_open(const ShellOpenScope& scope, std::string_view target, std::optional<std::string_view> with) {
  auto matches = [target](const ShellOpenScope::Entry& e) { return entry_matches(e, target); };
  if (with || has_control_char(target) || std::any_of(scope.deny.begin(), scope.deny.end(), matches) ||
      std::none_of(scope.allow.begin(), scope.allow.end(), matches)) {
    return err(open_url_refusal(target, with));
  }
  return {};
}

Status check_shell_open(const AccessTable& table, const std::vector<std::uint64_t>& scope_refs,
                        std::string_view target, std::optional<std::string_view> with) {
  // Scopes are merged before testing so that a deny entry in one overrides an allow entry in
  // another; accepting the first scope that allows the target would lose that. With no refs, both
  // lists stay empty and the target is refused.
  ShellOpenScope merged;
  for (std::uint64_t key : scope_refs) {
    auto scope = cached_command_scope<ShellOpenScope>(table, key, decode_shell_open_scope);
    if (!scope) return err(scope.error());
    // A null pointer means that the table holds no scope under this key, so it adds nothing.
    if (!*scope) continue;
    merged.allow.insert(merged.allow.end(), (*scope)->allow.begin(), (*scope)->allow.end());
    merged.deny.insert(merged.deny.end(), (*scope)->deny.begin(), (*scope)->deny.end());
  }
  return check_shell_open(merged, target, with);
}

}  // namespace vaxo
