#pragma once
// Serves the program's own pages from the embedded asset table: the decoded
// body, its media type and, for HTML pages, the content security policy
// adjusted for this one load (the page's script digests, and a fresh style
// nonce that also replaces the placeholder in the page's style element).

#include <optional>
#include <string>
#include <string_view>

#include "framework/app_config.hpp"
#include "framework/resources/embedded_assets.hpp"

namespace vaxo {

// What a page's style element carries as its nonce until it is served.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VAXO_STYLE_NONCE__";

// One request for `path` ("/index.html"); nothing for a path the table lacks.
std::optional<AssetResponse> serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view policy,
                                                  std::string_view path);

// A resolver over the table and policy, for the framework's app:// scheme.
AssetResolver make_asset_resolver(EmbeddedAssetTable table, std::string policy);

}  // namespace vaxo
