/*
 * Gathers the platform, kernel and host facts into one ordered record and, when diagnostics are
 * given, nests the lifecycle facts in it.
 */
#include "shell/agent/os_info.hpp"

#include <string>

#include "platform/host_info.hpp"

namespace vaxo {

OrderedJson desktop_os_info(const LifecycleDiagnostics* diagnostics, std::uint64_t page_generation) {
  OrderedJson info;
  info["platform"] = "linux";
  info["arch"] = desktop_arch();
  const std::optional<std::string> release = kernel_release();
  // An absent and an empty release both become "Unknown", while an absent host name becomes an
  // empty string.
  info["release"] = release && !release->empty() ? *release : std::string("Unknown");
  info["hostname"] = host_name().value_or("");
  if (diagnostics) {
    OrderedJson lifecycle;
    lifecycle["launchId"] = diagnostics->launch_id;
    lifecycle["previousExit"] = previous_exit_name(diagnostics->previous_exit);
    lifecycle["previousWebProcessTermination"] =
        web_process_termination_name(diagnostics->previous_web_process_termination);
    lifecycle["pageGeneration"] = page_generation;
    // Read through its lock, unlike the previous launch's facts above.
    lifecycle["webProcessTermination"] = web_process_termination_name(*diagnostics->web_process_termination.lock());
    info["lifecycle"] = std::move(lifecycle);
  }
  return info;
}

}  // namespace vaxo
