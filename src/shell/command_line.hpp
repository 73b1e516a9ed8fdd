#pragma once
// What the program does for arguments that open no window: "--version"
// prints the version and "--help" a short usage, both exiting 0, before any
// logger, single instance or display is touched. "--watch-update PID PATH" is
// the watcher an update starts from the previous executable (see
// updater/update_restart.hpp); users never type it.

#include <optional>
#include <string_view>
#include <ostream>
#include <string>
#include <vector>

namespace vaxo {

// The exit status when `args` (program path first) asks for something that
// opens no window; none when the program should start as usual.
std::optional<int> run_without_window(const std::vector<std::string>& args, std::ostream& out);

// The version "--version" prints: the package version in its canonical form.
std::string printed_version();

}  // namespace vaxo
