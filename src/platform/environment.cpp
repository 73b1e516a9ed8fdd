/*
 * Builds the list of NAME=VALUE strings that a child process is started with. One function copies
 * the process-wide environ into owned strings; the other lays a caller's pairs over such a list,
 * handing the work to one of two merge routines. Both routines fill a new vector and leave their
 * inputs untouched.
 */
#include "platform/environment.hpp"

#include <algorithm>
#include <map>
#include <string_view>

extern char** environ;

namespace vaxo {

namespace {


std::vector<std::string> merge_in_place(const std::vector<std::string>& base,
                                        const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  std::map<std::string, std::size_t, std::less<>> index;  // name -> position in env
  for (const std::string& entry : base) {
    const auto eq = entry.find('=');
    // An entry such as "=x" has an empty name and is dropped along with those lacking "=".
    if (eq == std::string::npos || eq == 0) continue;
    // emplace refuses a name already indexed, so a repeat is skipped; env.size() is the position
    // the push is about to fill.
    if (index.emplace(entry.substr(0, eq), env.size()).second) env.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    std::string entry = name + "=" + value;
    // With base A=1, B=2 and overrides B=3, C=4, C=5, B is rewritten at position 1, C is added at
    // 2 and then overwritten there: A=1, B=3, C=5.
    auto [it, added] = index.emplace(name, env.size());
    if (added) {
      env.push_back(std::move(entry));
    } else {
      env[it->second] = std::move(entry);
    }
  }
  return env;
}

std::vector<std::string> merge_at_end(const std::vector<std::string>& base,
                                      const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  env.reserve(base.size() + overrides.size() + 1);
  for (const std::string& entry : base) {
    if (entry.find('=') == std::string::npos) continue;
    const std::string_view name = environment_entry_name(entry);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) { return o.first == name; });
    if (!replaced) env.push_back(entry);
  }
  for (const auto& override_entry : overrides) {
    const std::string& name = override_entry.first;
    // This also removes an earlier override of the same name, so A=1, B=2, A=3 end as B=2, A=3.
    std::erase_if(env, [&](const std::string& e) { return environment_entry_name(e) == name; });
    env.push_back(name + "=" + override_entry.second);
  }
  return env;
}

}  // namespace

std::vector<std::string> own_environment() {
  std::vector<std::string> env;
  // environ itself can be null, for instance after clearenv, so the pointer is tested before it is
  // read.
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> merge_environment(const std::vector<std::string>& base,
                                           const std::vector<std::pair<std::string, std::string>>& overrides,
                                           OverridePlacement placement) {
  return placement == OverridePlacement::in_place ? merge_in_place(base, overrides) : merge_at_end(base, overrides);
}

}  // namespace vaxo
