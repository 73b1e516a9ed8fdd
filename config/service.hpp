#pragma once
// The service the program hosts, as fixed when the program is built. Every other
// place that needs the service's origin (the content security policy, the start
// page, the origin allow-list, the access table) takes it from here.

#include <string>
#include <string_view>

#ifndef VAXO_SERVICE_HOST
#error "VAXO_SERVICE_HOST must be defined by the build"
#endif
#ifndef VAXO_BACKEND_ORIGIN
#error "VAXO_BACKEND_ORIGIN must be defined by the build"
#endif
#ifndef VAXO_REALTIME_ORIGIN
#error "VAXO_REALTIME_ORIGIN must be defined by the build"
#endif
#ifndef VAXO_DEVELOPMENT_URL
#error "VAXO_DEVELOPMENT_URL must be defined by the build"
#endif
#ifndef VAXO_CHAT_HOST
#error "VAXO_CHAT_HOST must be defined by the build"
#endif

namespace vaxo {

// The host of the service's web application, e.g. "app.vaxo.security".
constexpr std::string_view service_host() { return VAXO_SERVICE_HOST; }

// The https origin of the service's web application: "https://" + host, no port,
// no path, no trailing slash.
constexpr std::string_view service_origin() { return "https://" VAXO_SERVICE_HOST; }

// The origin of the service's backend, as configured (scheme "://" host).
constexpr std::string_view backend_origin() { return VAXO_BACKEND_ORIGIN; }

// The origin of the service's realtime endpoint, as configured.
constexpr std::string_view realtime_origin() { return VAXO_REALTIME_ORIGIN; }

// The chat page on the maker's site, opened in the chat window.
constexpr std::string_view chat_page_url() { return "https://" VAXO_CHAT_HOST "/chat"; }

// The same host under another scheme: ("https://a.b", "wss") -> "wss://a.b".
// A text without "://" is taken as a bare host.
inline std::string origin_with_scheme(std::string_view origin, std::string_view scheme) {
  auto sep = origin.find("://");
  std::string_view host = sep == std::string_view::npos ? origin : origin.substr(sep + 3);
  std::string out;
  out.reserve(scheme.size() + 3 + host.size());
  out.append(scheme).append("://").append(host);
  return out;
}

}  // namespace vaxo
