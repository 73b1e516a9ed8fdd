#pragma once
// The framework's "path" commands: the user's and the program's folders, and
// lexical operations on POSIX paths (support/posix_path.hpp). Platform-free.
//
//   resolve_directory {directory}   folder path, e.g. "data", "downloads", "appConfig"
//   resolve {paths}  join {paths}   normalize {path}  dirname {path}
//   extname {path}   basename {path, ext?}            is_absolute {path}

#include <memory>
#include <string>
#include <string_view>

#include "framework/host/app.hpp"

namespace vaxo {

std::shared_ptr<Plugin> path_plugin();

// The folder named `directory` for the program `identifier`: the user's folders
// and the program's own (appData, appConfig, appCache, appLog) under its
// identifier. Errors: an unknown name, a folder this system does not define.
Result<std::string> resolve_directory(std::string_view directory, std::string_view identifier);

}  // namespace vaxo
