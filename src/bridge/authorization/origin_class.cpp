/*
 * Sorts a page URL into one of four origin classes and gives each class a fixed name; text without
 * a host is Unknown, not an error.
 */
#include "bridge/authorization/origin_class.hpp"

#include "config/service.hpp"
#include "support/url.hpp"

namespace vaxo {

std::string_view origin_class_name(OriginClass value) {
  switch (value) {
    case OriginClass::CanonicalProduction: return "canonical_production";
    case OriginClass::Localhost: return "localhost";
    case OriginClass::OtherAllowed: return "other_allowed";
    case OriginClass::Unknown: return "unknown";
  }
  // Reached only by a value that matches no enumerator.
  return "unknown";
}

OriginClass classify_origin(std::string_view page_url) {
  auto url = Url::parse(page_url);
  if (!url || !url->host()) return OriginClass::Unknown;
  const std::string& host = *url->host();
  // Scheme and port play no part here.
  if (host == "localhost") return OriginClass::Localhost;
  // The parser drops a default port, so ":443" counts as no explicit port.
  if (url->scheme() == "https" && !url->port() && host == service_host()) return OriginClass::CanonicalProduction;
  return OriginClass::OtherAllowed;
}

}  // namespace vaxo
