#pragma once
// The plugins the framework brings itself; the builder adds them after the
// program's own, so a program plugin of the same name takes precedence.

#include <memory>
#include <vector>

#include "framework/host/app.hpp"

namespace vaxo {

std::vector<std::shared_ptr<Plugin>> core_plugins(const AdmissionCheck& admission);

}  // namespace vaxo
