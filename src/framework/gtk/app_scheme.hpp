#pragma once
// Internal: serves the program's built-in content as app://localhost/<path>,
// only from the asset resolver, never from disk.

#include <webkit2/webkit2.h>

#include "framework/app_config.hpp"

namespace vaxo {

// Registers the scheme on `context` (secure and CORS-enabled, so the start
// page is a secure context whose fetches to the service's origin work).
void register_app_scheme(WebKitWebContext* context, AssetResolver resolver);

}  // namespace vaxo
