/*
 * Rewrites a content security policy by splitting it into directives, adding sources and joining
 * it again. policy_for_page sorts digests by kind and passes the policy through add_policy_sources
 * twice, the second call working on the first one's output. Each pass parses the text anew, so
 * white space and empty directives are normalised even where no source is added.
 */
#include "framework/access/content_policy.hpp"

#include <sodium.h>

#include <array>
#include <utility>

#include "support/base64.hpp"
#include "support/random.hpp"

namespace vaxo {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Splits a policy into directives, each a list of tokens (name first).
std::vector<std::vector<std::string>> parse_policy(std::string_view policy) {
  std::vector<std::vector<std::string>> directives;
  std::size_t start = 0;
  // With start equal to the size, the last part is empty and is dropped below. After a part
  // without a closing ';', start becomes size + 1 and the loop ends.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(start, end - start);
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < part.size()) {
      while (i < part.size() && is_space(part[i])) ++i;
      std::size_t j = i;
      while (j < part.size() && !is_space(part[j])) ++j;
      if (j > i) tokens.emplace_back(part.substr(i, j - i));
      i = j;
    }
    // Keeps the rule that a directive has at least its name, on which d.front() in
    // add_policy_sources relies. "a b;; c" gives [a, b] and [c].
    if (!tokens.empty()) directives.push_back(std::move(tokens));
    start = end + 1;
  }
  return directives;
}

std::string render_policy(const std::vector<std::vector<std::string>>& directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out.append(" ");
    for (std::size_t i = 0; i < d.size(); ++i) {
      if (i) out.append(" ");
      out.append(d[i]);
    }
    out.append(";");
  }
  return out;
}

}  // namespace

std::string csp_hash_source(std::string_view bytes) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out = "'sha256-";
  out.append(base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
  out.append("'");
  return out;
}

std::string fresh_style_nonce() {
  std::array<unsigned char, 16> bytes{};
  random_bytes(bytes.data(), bytes.size());
  return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources) {
  auto directives = parse_policy(policy);
  // Returning here also avoids adding a directive with no sources, which a browser would read as
  // permitting nothing.
  if (sources.empty()) return render_policy(directives);
  for (auto& d : directives) {
    // Only the first directive of that name is extended, because browsers ignore later repeats.
    if (d.front() == directive) {
      d.insert(d.end(), sources.begin(), sources.end());
      return render_policy(directives);
    }
  }
  std::vector<std::string> added{std::string(directive)};
  added.insert(added.end(), sources.begin(), sources.end());
  directives.push_back(std::move(added));
  return render_policy(directives);
}

std::string policy_for_page(std::string_view policy, const std::vector<PolicyDigest>& digests,
                            std::string_view style_nonce) {
  std::vector<std::string> scripts;
  std::vector<std::string> styles;
  for (const auto& d : digests) (d.kind == PolicyDigest::Kind::Script ? scripts : styles).push_back(d.text);
  // The nonce is passed bare and gets its quotes here: "abc" becomes "'nonce-abc'". An empty one
  // adds no source.
  if (!style_nonce.empty()) styles.push_back("'nonce-" + std::string(style_nonce) + "'");
  std::string out = add_policy_sources(policy, "script-src", scripts);
  return add_policy_sources(out, "style-src", styles);
}

}  // namespace vaxo
