/*
 * Works on path texts alone. normalize splits a path into components and puts it together again;
 * join and resolve first combine their parts and then leave the clean-up to it. dirname, basename
 * and extname cut the text directly and do not resolve "." or "..".
 */
#include "support/posix_path.hpp"

namespace vaxo::posix_path {

namespace {

// The views point into `path`, which must outlive them. Empty components are dropped, so "/a//b/"
// gives "a" and "b"; whether the path was absolute is lost and has to be asked separately.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

// Stops at one character, so "///" becomes "/" and not an empty text.
std::string_view strip_trailing_separators(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string normalize(std::string_view path) {
  const bool absolute = is_absolute(path);
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // A ".." removes the name before it but not an earlier kept "..": "../a/../.." keeps "..",
      // adds and removes "a", then keeps a second "..".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(part);
      }
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return absolute ? "/" : ".";
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(kept[i]);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined += part;
  }
  return normalize(joined);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string combined;
  bool absolute = false;
  // Parts to the left of the last absolute one are not looked at.
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    combined = combined.empty() ? *it : *it + "/" + combined;
    absolute = is_absolute(*it);
  }
  if (!absolute) combined = combined.empty() ? std::string(cwd) : std::string(cwd) + "/" + combined;
  return normalize(combined);
}

std::string dirname(std::string_view path) {
  if (path.empty()) return ".";
  path = strip_trailing_separators(path);
  if (path == "/") return "/";
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // For "/a//b" this is "/a/", and the loop below trims it to "/a"; for "/a" it is empty, which
  // means the root.
  std::string_view head = path.substr(0, slash);
  while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  return head.empty() ? "/" : std::string(head);
}

std::string basename(std::string_view path, std::string_view suffix) {
  path = strip_trailing_separators(path);
  if (path == "/") return "";
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A name equal to the suffix stays whole: basename(".txt", ".txt") is ".txt".
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string extname(std::string_view path) {
  std::string name = basename(path);
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return "";
  return name.substr(dot + 1);
}

}  // namespace vaxo::posix_path
