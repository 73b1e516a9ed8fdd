#pragma once
#include "framework/host/app.hpp"

namespace vaxo {

// The set-up hook: runs once on the main thread when the loop is first ready,
// after the main window exists. Never fails: each step degrades on its own.
Status setup_desktop_app(App& app);

}  // namespace vaxo
