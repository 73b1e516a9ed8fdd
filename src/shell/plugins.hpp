#pragma once
// The framework plugins the program registers, in this order: os, process,
// shell, updater, deep-link, opener, dialog, single-instance.

#include <memory>
#include <vector>

#include "framework/host/app.hpp"
#include "shell/sign_in/single_instance.hpp"

namespace vaxo {

// `instance`: the single instance this launch owns (none: it runs on its own).
std::vector<std::shared_ptr<Plugin>> desktop_plugins(std::shared_ptr<SingleInstance> instance);

}  // namespace vaxo
