#pragma once
// How the content security policy of a built-in page is adjusted for one page
// load: the page's inline-script digests join "script-src", and a fresh style
// nonce joins "style-src".

#include <string>
#include <string_view>
#include <vector>

namespace vaxo {

// A content-security-policy hash source for one inline script or style:
// "'sha256-" + Base64(SHA-256(text)) + "'" (53 characters).
struct PolicyDigest {
  enum class Kind { Script, Style };
  Kind kind = Kind::Script;
  std::string text;
  bool operator==(const PolicyDigest&) const = default;
};

// "'sha256-<base64>'" of the exact bytes given.
std::string csp_hash_source(std::string_view bytes);

// A fresh random nonce (16 bytes from the system's generator, Base64): a new
// one for every page load.
std::string fresh_style_nonce();

// The policy with `sources` appended to `directive` (a directive that the
// policy lacks is appended with just these sources). The result keeps the
// policy's form: items separated by one space, directives by "; ", a final ";".
std::string add_policy_sources(std::string_view policy, std::string_view directive,
                               const std::vector<std::string>& sources);

// The policy adjusted for one page load: every script digest added to
// "script-src", every style digest and "'nonce-<nonce>'" to "style-src".
std::string policy_for_page(std::string_view policy, const std::vector<PolicyDigest>& digests,
                            std::string_view style_nonce);

}  // namespace vaxo
