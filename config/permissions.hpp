#pragma once
// The program's permission manifests, as compiled in: its own, the framework
// core's ten and the eight plugins'. Built once by each caller that needs them.

#include <string>
#include <string_view>
#include <vector>

#include "framework/access/permission_manifest.hpp"

namespace vaxo {

// The framework core's command that reports the framework's own version. Its
// name sorts between "supports_multiple_windows" and "version".
inline constexpr std::string_view kFrameworkVersionCommand = "toolkit_version";

// The 19 manifests: the program's own, the framework core's ten and the eight
// plugins'. Built afresh on each call; callers keep the result.
ManifestMap build_manifests();

// Keys in the order the manifests are built (also their stored order).
const std::vector<std::string_view>& manifest_build_order();

// The program's own commands (the 29 that its permissions name).
bool is_program_command(std::string_view key);

}  // namespace vaxo
