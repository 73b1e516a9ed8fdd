#pragma once
// Hands a URL (or a file:// URI of a folder) to the desktop's default handler
// through GIO: no shell, no program named by us. Launching may wait on D-Bus
// activation of the handler, so it always runs on a thread of its own and
// never on the main loop; `done` (optional) hears the outcome there. A handler
// the program starts itself gets the descriptor limit the program was started
// with (platform/descriptor_limit.hpp), not the one it raised.
//
// Tests replace the launcher with `OpenerOverride` to record what would be
// opened without starting anything.

#include <functional>
#include <string>

#include "support/result.hpp"

namespace vaxo {

using OpenerDone = std::function<void(Status)>;

// Starts the launch and returns at once.
void open_externally(std::string uri, OpenerDone done = {});

// For callers already off the main thread that want the outcome in line.
Status open_externally_and_wait(const std::string& uri);

// While alive, every launch goes to `launcher` instead of GIO.
class OpenerOverride {
 public:
  explicit OpenerOverride(std::function<Status(const std::string& uri)> launcher);
  ~OpenerOverride();
  OpenerOverride(const OpenerOverride&) = delete;
  OpenerOverride& operator=(const OpenerOverride&) = delete;
};

}  // namespace vaxo
