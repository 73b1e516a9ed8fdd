#pragma once
// The program's command line, read before any logger, single instance or
// display is touched. "-h"/"--help" prints a short usage and "-v"/"--version"
// the version, both on standard output with status 0; any other option that is
// not the toolkit's own (GTK reads --display, --class, … when it starts), and a
// toolkit option whose value is missing or empty, is refused with the usage on
// standard error and status 2, without a window.
// Other arguments start the program: a vevozir:// link among them is a sign-in
// link, handed to the running instance when there is one; after "--" every
// argument is such an argument. "--watch-update PID PATH" is the watcher an
// update starts from the previous executable (see update/update_restart.hpp);
// users never type it.

#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "framework/host/app_host.hpp"

namespace vaxo {

// What a command line asks for.
struct LaunchRequest {
  enum class Kind { Start, Help, Version, Refused };
  Kind kind = Kind::Start;
  std::string problem;  // Refused: what is wrong with it ("unknown option --x")
};

// Reads `args` (program path first), leaving `toolkit_options` to the toolkit.
// The first option that decides (help, version, or a refusal) wins.
LaunchRequest read_command_line(const std::vector<std::string>& args, std::span<const ToolkitOption> toolkit_options);

// The exit status when `args` (program path first) asks for something that
// opens no window, having written its answer to `out` or `errors`; none when
// the program should start as usual.
std::optional<int> run_without_window(const std::vector<std::string>& args, std::ostream& out, std::ostream& errors);

// The version "--version" prints: the package version in its canonical form.
std::string printed_version();

}  // namespace vaxo
