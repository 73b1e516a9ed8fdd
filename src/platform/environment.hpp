#pragma once
// A child's environment: the program's own with a caller's variables laid over
// it. Commands and terminals both build theirs here; they differ only in where
// an overriding variable goes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vaxo {

// The program's own environment, "NAME=VALUE" entries in their order.
std::vector<std::string> own_environment();

// The name of a "NAME=value" entry (the whole entry when it has no "=").
inline std::string_view environment_entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

enum class OverridePlacement {
  // Each name once, the first of a repeated name kept; entries without a name
  // are dropped. An override takes the place of the entry it replaces; a new
  // name follows the others in the order given.
  in_place,
  // The base as it stands, less entries without "=" and every entry of a name
  // an override sets; the overrides follow in the order given.
  at_end,
};

// `base` holds "NAME=VALUE" entries. A name set twice in `overrides`: the later
// value wins, as with setenv. Names and values are taken as given; callers
// refuse empty names, "=" in a name and NUL characters first.
std::vector<std::string> merge_environment(const std::vector<std::string>& base,
                                           const std::vector<std::pair<std::string, std::string>>& overrides,
                                           OverridePlacement placement);

}  // namespace vaxo
