#pragma once
// Shows an item in the desktop's file manager. The desktop's file manager is
// asked over D-Bus to show the item selected in its folder
// (org.freedesktop.FileManager1.ShowItems); when no file manager answers
// there, the item's folder is opened through the opener (the default handler
// of its file:// URI). Never a shell, never a program named by us.
// Blocking: call off the main thread.

#include <chrono>
#include <optional>
#include <string>

#include "support/result.hpp"

namespace vaxo {

struct FileManagerOptions {
  // D-Bus address of the bus the file manager is on; absent: the session bus.
  std::optional<std::string> bus_address;
  // Bound on the ShowItems call (a file manager may be started for it).
  std::chrono::milliseconds call_timeout{10000};
};

// `path`: absolute, and something must be there (a link is shown itself).
// Errors: "expected an absolute path", the system's text for a path that
// cannot be looked at, or the opener's when the fallback fails too.
Status reveal_item_in_dir(const std::string& path, const FileManagerOptions& options = {});

}  // namespace vaxo
