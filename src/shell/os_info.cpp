/*
 * Gathers facts about the system and, when diagnostics are given, the state of this launch and the
 * previous one into a single JSON object.
 */
#include "shell/os_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "support/utf8.hpp"

namespace vaxo {

// Fixed when the program is built: a 32-bit x86 build reports "x86" even on a 64-bit kernel.
std::string_view desktop_arch() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "x86";
#else
  return "unknown";
#endif
}

namespace {
std::string os_release() {
  utsname u{};
  if (::uname(&u) != 0 || u.release[0] == '\0') return "Unknown";
  return utf8_lossy(u.release);
}

std::string host_name() {
  // Zeroed and one byte longer than the size passed on, so even a truncated name ends in a null.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return utf8_lossy(buf);
}
}  // namespace

OrderedJson desktop_os_info(const LifecycleDiagnostics* diagnostics, std::uint64_t page_generation) {
  OrderedJson info;
  info["platform"] = "linux";
  info["arch"] = desktop_arch();
  info["release"] = os_release();
  info["hostname"] = host_name();
  // Without diagnostics the "lifecycle" key is absent, not null.
  if (diagnostics) {
    OrderedJson lifecycle;
    lifecycle["launchId"] = diagnostics->launch_id;
    lifecycle["previousExit"] = previous_exit_name(diagnostics->previous_exit);
    lifecycle["previousWebProcessTermination"] =
        web_process_termination_name(diagnostics->previous_web_process_termination);
    lifecycle["pageGeneration"] = page_generation;
    lifecycle["webProcessTermination"] = web_process_termination_name(*diagnostics->web_process_termination.lock());
    info["lifecycle"] = std::move(lifecycle);
  }
  return info;
}

}  // namespace vaxo
