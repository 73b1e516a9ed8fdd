#pragma once
// What the framework needs of the application context: identity, the windows
// to create, the built-in content resolver and the default window icon.

#include <string>

#include "config/app_context.hpp"
#include "framework/app_config.hpp"

namespace vaxo {

WindowConfig window_config(const MainWindowSettings& settings);

// The framework's view of the context. The resolver serves the context's asset
// table under its content security policy, adjusted per load.
FrameworkConfig make_framework_config(const AppContext& ctx);

}  // namespace vaxo
