#pragma once
#include <chrono>

#include "framework/host/app.hpp"

namespace vaxo {

// The set-up hook: runs once on the main thread when the loop is first ready,
// after the main window exists. Never fails: each step degrades on its own.
Status setup_desktop_app(App& app);

// The main window's first page has loaded: set-up work that waited for it,
// so as not to compete with the first load for the processor, goes ahead.
// Without it that work starts kDeferredSetupBound after set-up.
void note_first_page_loaded();
inline constexpr std::chrono::seconds kDeferredSetupBound{5};

}  // namespace vaxo
