#pragma once
// Small operations on texts.

#include <string>
#include <string_view>

namespace vaxo {

// Replaces every occurrence of `what` in `text` with `with`, left to right; a
// replacement is never searched again.
inline void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + with.size()))
    text.replace(pos, what.size(), with);
}

}  // namespace vaxo
