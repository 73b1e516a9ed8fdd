/*
 * Picks the URL a window opens: an absolute URL as configured, otherwise a development address or
 * a path under the app origin, depending on the build.
 */
#include "framework/access/start_url.hpp"

#include <cstdlib>

#include "framework/app_config.hpp"

namespace vaxo {

bool has_url_scheme(std::string_view url) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
  auto colon = url.find(':');
  // Without a ':' or with nothing before it there is no scheme, so url[0] below always exists.
  if (colon == std::string_view::npos || colon == 0) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(url[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = url[i];
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return false;
  }
  return true;
}

// Leading slashes are dropped because one is added below; "/index.html" and "index.html" give the
// same URL, and an empty path gives the bare origin with "/".
std::string app_content_url(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::string url(kAppOrigin);
  url += '/';
  url += path;
  return url;
}

std::string choose_window_url(std::string_view configured, bool development, std::optional<std::string_view> dev_env,
                              std::string_view dev_default) {
  if (has_url_scheme(configured)) return std::string(configured);
  // In development the configured path is not appended to the address chosen.
  if (development) {
    if (dev_env && !dev_env->empty()) return std::string(*dev_env);
    return std::string(dev_default);
  }
  return app_content_url(configured);
}

std::string window_url_for_this_build(std::string_view configured) {
#ifdef VAXO_DEVELOPMENT
  // getenv returns null for an unset variable, which must become nullopt, since a string_view
  // cannot be built from null.
  const char* env = std::getenv("VAXO_DEV_URL");
  return choose_window_url(configured, true, env ? std::optional<std::string_view>(env) : std::nullopt,
                           VAXO_DEVELOPMENT_URL);
#else
  return choose_window_url(configured, false, std::nullopt, VAXO_DEVELOPMENT_URL);
#endif
}

}  // namespace vaxo
