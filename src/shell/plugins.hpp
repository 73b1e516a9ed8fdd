#pragma once
// The framework plugins the program registers, in this order: os, process,
// shell, updater, deep-link, opener, dialog.

#include <memory>
#include <vector>

#include "framework/app.hpp"

namespace vaxo {

std::vector<std::shared_ptr<Plugin>> desktop_plugins();

}  // namespace vaxo
