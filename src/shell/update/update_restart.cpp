#include "shell/update/update_restart.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "platform/job_spawn.hpp"
#include "support/os_error.hpp"

namespace vaxo {

namespace {

bool present(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found || (ec && ec.value() != ENOENT);
}

}  // namespace

std::filesystem::path previous_executable_path(const std::filesystem::path& executable) {
  return executable.parent_path() / fmt::format(".{}.previous", executable.filename().string());
}

void confirm_installed_executable(const std::filesystem::path& executable) {
  ::unlink(previous_executable_path(executable).c_str());
}

Status restore_previous_executable(const std::filesystem::path& executable) {
  const auto previous = previous_executable_path(executable);
  if (::rename(previous.c_str(), executable.c_str()) != 0)
    return err("could not restore " + executable.string() + ": " + last_os_error_text());
  return {};
}

Status start_update_watcher(const std::filesystem::path& executable) {
  auto status = run_program({previous_executable_path(executable).string(), std::string(kWatchUpdateArgument),
                             std::to_string(::getpid()), executable.string()},
                            std::chrono::seconds(10));
  if (!status) return err(status.error());
  if (*status != 0) return err("the update watcher exited with status " + std::to_string(*status));
  return {};
}

int watch_update_restart(const std::string& pid_text, const std::string& executable, std::chrono::milliseconds limit) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return 2;
  // Open before detaching, so the pid cannot name another process by then.
  UniqueFd process = open_pidfd(pid);
  // Detach: the launcher waits only for this first process.
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) return 0;
  ::setsid();
  const auto previous = previous_executable_path(executable);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (process && present(previous) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{process.get(), POLLIN, 0};
    if (::poll(&p, 1, 250) > 0) break;  // the restarting process ended
  }
  // Still there: the new program never confirmed (it did not start, failed or
  // never loaded a page), so the previous one comes back.
  if (present(previous) && !restore_previous_executable(executable)) ::_exit(1);
  ::_exit(0);
}

}  // namespace vaxo
