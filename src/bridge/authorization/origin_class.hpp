#pragma once
// How the calling page's URL relates to the service, as the authorization
// diagnostics records name it.

#include <string_view>

namespace vaxo {

enum class OriginClass { CanonicalProduction, Localhost, OtherAllowed, Unknown };
std::string_view origin_class_name(OriginClass value);
OriginClass classify_origin(std::string_view page_url);

}  // namespace vaxo
