/*
 * Carries out the trial of an installed update, with the previous executable's file as the only
 * shared state. start_update_watcher runs that file as a second process, whose body is
 * watch_update_restart. The new program signals success by deleting the file; if it is still there
 * when the wait ends, the watcher renames it back. Updater::install must have created the file
 * before the watcher is started.
 */
#include "shell/update/update_restart.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "platform/descriptor.hpp"
#include "platform/file_names.hpp"
#include "platform/process_jobs/child_launch.hpp"
#include "platform/self_process.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

// Only a clear "no such file" counts as absent. Any other error, such as a denied lookup, counts
// as present, so it is not mistaken for a confirmation. A symbolic link is not followed.
bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found || (ec && ec.value() != ENOENT);
}

}  // namespace

// For /opt/app/vaxo this is /opt/app/.vaxo.previous. Sharing the folder lets the hard link and the
// rename stay within one file system.
std::filesystem::path previous_executable_path(const std::filesystem::path& executable) {
  return executable.parent_path() / fmt::format(".{}.previous", executable.filename().string());
}

void confirm_installed_executable(const std::filesystem::path& executable) {
  (void)remove_file(previous_executable_path(executable).string());
}

// One rename both replaces the new file and uses up the previous name, so a second call fails.
Status restore_previous_executable(const std::filesystem::path& executable) {
  const auto previous = previous_executable_path(executable);
  if (auto renamed = rename_file(previous.string(), executable.string()); !renamed)
    return err("could not restore " + executable.string() + ": " + os_error_text(renamed.error().code));
  return {};
}

Status start_update_watcher(const std::filesystem::path& executable) {
  // This waits for the first process only, which exits with 0 once detached, 1 if detaching failed
  // and 2 for a bad pid.
  auto status = run_program({previous_executable_path(executable).string(), std::string(kWatchUpdateArgument),
                             std::to_string(own_process_id()), executable.string()},
                            std::chrono::seconds(10));
  if (!status) return err(status.error());
  if (*status != 0) return err("the update watcher exited with status " + std::to_string(*status));
  return {};
}

int watch_update_restart(const std::string& pid_text, const std::string& executable, std::chrono::milliseconds limit) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // The whole text must be a positive number: "12x", an empty text and "0" are all refused.
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return 2;
  // Open before detaching, so the pid cannot name another process by then.
  UniqueFd process = open_pidfd(pid);
  // Detach: the launcher waits only for this first process.
  switch (detach_into_new_session()) {
    case Detached::Failed: return 1;
    case Detached::Parent: return 0;
    case Detached::Child: break;
  }
  const auto previous = previous_executable_path(executable);
  // The steady clock keeps a change of the system time from stretching or cutting the trial.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Deleting the file does not wake the wait on the process, so the file and the deadline are
  // looked at again after each wait of at most 250 ms. Without a process descriptor the loop is
  // skipped and the file decides at once.
  while (process && present(previous) && std::chrono::steady_clock::now() < deadline) {
    auto ended = wait_readable(process.get(), -1, std::chrono::milliseconds(250));
    if (ended && ended->first) break;  // the restarting process ended
  }
  // Still there: the new program never confirmed (it did not start, failed or
  // never loaded a page), so the previous one comes back.
  if (present(previous) && !restore_previous_executable(executable)) end_process_now(1);
  end_process_now(0);
}

}  // namespace vaxo
