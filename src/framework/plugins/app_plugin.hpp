#pragma once
// The framework's "app" commands: the program's identity from its
// configuration, how it was installed, and the page's listener pair.
// Platform-free.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/host/app.hpp"

namespace vaxo {

std::shared_ptr<Plugin> app_plugin();

// How the program at `executable` was installed: "prefix" when it lies in
// `install_bindir`, the folder the build's install rules put it in; absent
// otherwise (a build tree, a copy elsewhere). Both paths are compared after
// resolving links and "." and ".." components.
std::optional<std::string> bundle_type_of(std::string_view executable, std::string_view install_bindir);

}  // namespace vaxo
