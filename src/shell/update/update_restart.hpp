#pragma once
// An installed update is on trial until the restarted program has loaded its
// first page. The install keeps the previous executable beside the new one
// (".<name>.previous", a hard link), and before the restart a watcher is
// started from that previous file, so it runs whatever the new file is:
//
//   install: candidate answers --version -> link previous -> rename over
//   watcher: waits for the restarting process (same pid across execv)
//            previous gone                   -> the new program confirmed: done
//            process ended, or time is up    -> previous renamed back: restored
//   new program, first page loaded          -> removes previous (confirms)

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace vaxo {

inline constexpr std::chrono::seconds kUpdateTrialLimit{120};
// The program's argument that runs the watcher's body (command_line.hpp).
inline constexpr std::string_view kWatchUpdateArgument = "--watch-update";

// ".<name>.previous" in the executable's folder.
std::filesystem::path previous_executable_path(const std::filesystem::path& executable);

// The new program is running and loaded a page: the previous file goes.
void confirm_installed_executable(const std::filesystem::path& executable);

// Puts the previous executable back in place.
Status restore_previous_executable(const std::filesystem::path& executable);

// Starts the watcher for this process: the previous executable run with
// "--watch-update <pid> <executable>" (no shell); it detaches at once.
Status start_update_watcher(const std::filesystem::path& executable);

// The watcher's body: its exit status. `limit` is the trial's time limit.
int watch_update_restart(const std::string& pid_text, const std::string& executable,
                         std::chrono::milliseconds limit = kUpdateTrialLimit);

}  // namespace vaxo
