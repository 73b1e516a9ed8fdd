#pragma once
// Lexical operations on POSIX path texts: no file-system access, no link
// resolution. "/" is the only separator; a run of them counts as one.
//
//   normalize("a//b/./c/..")      -> "a/b"      (trailing "/" dropped, "" -> ".")
//   normalize("/../x")            -> "/x"       (nothing above the root)
//   normalize("../a/../..")       -> "../.."    (a relative path keeps its climbs)
//   join({"a", "", "/b"})         -> "a/b"      (empty parts skipped, then normalized)
//   resolve({"a", "/b", "c"}, cwd) -> "/b/c"    (right to left up to an absolute part)
//   dirname("/a/b/") -> "/a", dirname("a") -> ".", dirname("/") -> "/"
//   basename("/a/b.txt/") -> "b.txt", basename("/") -> ""
//   extname("a.tar.gz") -> "gz", extname(".bashrc") -> "", extname("a.") -> ""

#include <string>
#include <string_view>
#include <vector>

namespace vaxo::posix_path {

bool is_absolute(std::string_view path);
std::string normalize(std::string_view path);
std::string join(const std::vector<std::string>& parts);
// `cwd` stands in front when no part is absolute; it should be absolute.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view path);
// The last component, trailing separators ignored. `suffix`, when the name ends
// with it and is longer than it, is taken off.
std::string basename(std::string_view path, std::string_view suffix = {});
// What follows the last "." of the last component, without the dot; empty when
// the name has no dot other than a leading one, or ends with the dot.
std::string extname(std::string_view path);

// Whether a text holds a NUL byte. A path with one never reaches a system call:
// the C interfaces would silently cut it there.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace vaxo::posix_path
