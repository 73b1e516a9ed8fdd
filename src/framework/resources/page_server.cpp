/*
 * Builds the response to one page request: the body is decoded, typed by its path and, if it is
 * HTML, given a nonce before it is moved into the response.
 */
#include "framework/resources/page_server.hpp"
#include "support/text.hpp"

#include <utility>

namespace vaxo {

std::optional<AssetResponse> serve_embedded_asset(const EmbeddedAssetTable& table, std::string_view policy,
                                                  std::string_view path) {
  auto body = table.get(path);
  if (!body) return std::nullopt;
  AssetResponse response;
  response.mime_type = std::string(mime_type_for_path(path));
  if (response.mime_type == "text/html") {
    const std::string nonce = fresh_style_nonce();
    // Body and policy must carry this same nonce, or the browser refuses the page's style element.
    replace_all(*body, kStyleNoncePlaceholder, nonce);
    // No policy configured: no header (a bare digest list would be a policy of its own).
    if (!policy.empty()) response.csp = policy_for_page(policy, table.policy_digests(path), nonce);
  }
  response.body = std::move(*body);
  return response;
}

AssetResolver make_asset_resolver(EmbeddedAssetTable table, std::string policy) {
  // The lambda owns its copies of table and policy; the constants the table views must still
  // outlive it.
  return [table, policy = std::move(policy)](std::string_view path) {
    return serve_embedded_asset(table, policy, path);
  };
}

}  // namespace vaxo
