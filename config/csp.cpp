/*
 * Assembles the content security policy from fixed sources and the service, backend and realtime
 * origins, one table row per directive, and places it in otherwise default security settings.
 */
#include "config/csp.hpp"

#include <utility>

#include "config/service.hpp"

namespace vaxo {

namespace {

// For frame-src this yields "frame-src 'self' blob:"; with no sources only the name would remain.
std::string join_directive(std::string_view name, const std::vector<std::string>& sources) {
  std::string out(name);
  for (const auto& s : sources) out.append(" ").append(s);
  return out;
}

}  // namespace

std::string content_security_policy() {
  const std::string service(service_origin());
  const std::string backend = origin_with_scheme(backend_origin(), "https");
  const std::string realtime = origin_with_scheme(realtime_origin(), "https");
  // A vector keeps the directives in the order written. connect-src lists the three origins under
  // wss as well, since WebSocket addresses have a scheme of their own.
  const std::vector<std::pair<std::string_view, std::vector<std::string>>> directives = {
      {"default-src", {"'self'", "http://localhost:*", service, backend}},
      {"script-src", {"'self'", "'unsafe-inline'", "http://localhost:*", service}},
      {"style-src", {"'self'", "'unsafe-inline'", "http://localhost:*", service}},
      {"img-src", {"'self'", "data:", "https:", "blob:"}},
      {"font-src", {"'self'", "data:", "https:"}},
      {"connect-src",
       {"'self'", "http://localhost:*", "ws://localhost:*", "http://127.0.0.1:*", service,
        origin_with_scheme(service, "wss"), backend, origin_with_scheme(backend, "wss"), realtime,
        origin_with_scheme(realtime, "wss")}},
      {"frame-src", {"'self'", "blob:"}},
      {"media-src", {"'self'", "blob:"}},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out.append("; ");
    out.append(join_directive(name, sources));
  }
  // The loop puts separators only between directives, so the closing semicolon is added here.
  out.append(";");
  return out;
}

SecuritySettings security_settings() {
  SecuritySettings s;
  s.csp = content_security_policy();
  return s;
}

}  // namespace vaxo
