#pragma once
// The content security policy of the program's own pages, and how it is adjusted
// for one page load: the page's inline-script digests join "script-src", and a
// fresh style nonce joins "style-src".

#include <map>
#include <optional>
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

// How the framework's pages are built: the plain pattern, no isolation frame.
enum class PagePattern { Brownfield };

struct AssetProtocolSettings {
  std::vector<std::string> scope;  // allowed paths: none
  bool enabled = false;
};

struct SecuritySettings {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  // Off: the framework adjusts the policy for every page it serves.
  bool dangerous_disable_asset_csp_modification = false;
  AssetProtocolSettings asset_protocol;
  PagePattern pattern = PagePattern::Brownfield;
  std::vector<std::string> capabilities;
  std::optional<std::map<std::string, std::string>> headers;
};

// The policy text: "directive src src; directive src; ...;".
std::string content_security_policy();

// The security part of the configuration, with the policy above.
SecuritySettings security_settings();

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
