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

// The program's own permissions. Each desktop command names the one that
// allows it; the program's capability grants them all.
inline constexpr std::string_view kAllowAgentInputNotifications = "allow-agent-input-notifications";
inline constexpr std::string_view kAllowDesktopCommandBridge = "allow-desktop-command-bridge";
inline constexpr std::string_view kAllowKeepAwakeSetting = "allow-keep-awake-setting";
inline constexpr std::string_view kAllowOpenVaxoChat = "allow-open-vaxo-chat";

// The identifiers of the program's own permissions, as its manifest lists them.
std::vector<std::string_view> program_permissions();

// The 19 manifests: the program's own, the framework core's ten and the eight
// plugins'. Built afresh on each call; callers keep the result.
ManifestMap build_manifests();

// Keys in the order the manifests are built (also their stored order).
const std::vector<std::string_view>& manifest_build_order();

// The program's own commands (the 29 that its permissions name).
bool is_program_command(std::string_view key);

}  // namespace vaxo
