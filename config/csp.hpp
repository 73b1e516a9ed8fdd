#pragma once
// The content security policy of the program's own pages, as compiled in, and
// the security part of the configuration. Adjusting it for one page load is the
// framework's (framework/access/content_policy.hpp).

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/access/content_policy.hpp"

namespace vaxo {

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

}  // namespace vaxo
