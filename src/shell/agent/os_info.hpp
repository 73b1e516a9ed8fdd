#pragma once
// get_desktop_os_info: the operating system's details with this launch's lifecycle facts.

#include <cstdint>
#include <optional>

#include "platform/host_info.hpp"
#include "shell/lifecycle/lifecycle_diagnostics.hpp"
#include "support/json.hpp"

namespace vaxo {

// Keys in declared order. "lifecycle" is left out when `diagnostics` is null.
OrderedJson desktop_os_info(const LifecycleDiagnostics* diagnostics, std::uint64_t page_generation);

}  // namespace vaxo
