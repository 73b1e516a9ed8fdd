#pragma once
// Small readers over a served page and its policy, for the tests.

#include <string>
#include <string_view>
#include <vector>

namespace vaxo::test {

// The exact text between "<script>" and "</script>"; empty when absent.
inline std::string inline_script(std::string_view page) {
  auto open = page.find("<script>");
  if (open == std::string_view::npos) return {};
  open += 8;
  auto close = page.find("</script>", open);
  if (close == std::string_view::npos) return {};
  return std::string(page.substr(open, close - open));
}

// The value of the style element's nonce attribute; empty when absent.
inline std::string style_nonce(std::string_view page) {
  constexpr std::string_view kOpen = "<style nonce=\"";
  auto at = page.find(kOpen);
  if (at == std::string_view::npos) return {};
  at += kOpen.size();
  auto end = page.find('"', at);
  return std::string(page.substr(at, end - at));
}

// The sources of one directive of a policy text.
inline std::vector<std::string> directive_sources(std::string_view policy, std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < policy.size()) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < part.size()) {
      auto j = part.find(' ', i);
      if (j == std::string_view::npos) j = part.size();
      if (j > i) tokens.emplace_back(part.substr(i, j - i));
      i = j + 1;
    }
    if (!tokens.empty() && tokens.front() == name) return {tokens.begin() + 1, tokens.end()};
    start = end + 1;
  }
  return out;
}

}  // namespace vaxo::test
