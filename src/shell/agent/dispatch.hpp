#pragma once
// The desktop commands of the page: one table from command name to handler.
// Synchronous commands answer from the delivering thread unless they touch
// the disk; asynchronous ones (and disk work) run on a thread of their own, so
// the main thread never waits for disk, network or a child process.

#include <string_view>
#include <vector>

#include "framework/host/app.hpp"

namespace vaxo {

// The dispatcher the application builder installs. False: not one of ours.
bool invoke_handler(App& app, Invocation& call);

}  // namespace vaxo
