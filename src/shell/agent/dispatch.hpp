#pragma once
// The desktop commands of the page: one table, one row per command with its
// name, the program permission that allows it, where it runs and its body.
// Synchronous commands answer from the delivering thread unless they touch
// the disk; asynchronous ones (and disk work) run on a thread of their own, so
// the main thread never waits for disk, network or a child process.

#include <string_view>
#include <vector>

#include "framework/host/app.hpp"

namespace vaxo {

// The dispatcher the application builder installs. False: not one of ours.
bool invoke_handler(App& app, Invocation& call);

// A row of the command table as the access rules see it: the command's name
// and the program permission that allows it.
struct DesktopCommandEntry {
  std::string_view name;
  std::string_view permission;
};
std::vector<DesktopCommandEntry> desktop_command_entries();

}  // namespace vaxo
