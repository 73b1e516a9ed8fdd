/*
 * Tries shell candidates in order through two injected probes and returns at the first that
 * exists, so the order of the blocks is the order of preference. The public entry point runs this
 * once with the real environment and stat, and holds the answer in a function-local static, so
 * later calls probe nothing.
 */
#include "platform/command_shell.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "support/utf8.hpp"

namespace vaxo {

namespace {
constexpr std::string_view kShellFlag = "-c";
}

CommandShell resolve_command_shell(const ShellEnvGetter& env, const ShellPathExists& exists) {
  const auto shell = [](std::string program) { return CommandShell{std::move(program), std::string(kShellFlag)}; };

  // A value that is empty, not valid UTF-8, impossible to make absolute or naming nothing is
  // passed over without an error, and the search goes on.
  if (std::optional<std::string> configured = env("VAXO_BASH_PATH")) {
    if (!configured->empty() && utf8_valid(*configured)) {
      // A relative path is checked against the working folder of this moment,
      // and must name the same file after a spawn changes into the command's "cwd".
      std::error_code ec;
      std::string program = configured->front() == '/' ? *configured : std::filesystem::absolute(*configured, ec).string();
      if (!ec && exists(program)) return shell(std::move(program));
    }
  }
  for (const char* candidate : {"/bin/bash", "/usr/bin/bash"}) {
    if (exists(candidate)) return shell(candidate);
  }
  if (std::optional<std::string> path = env("PATH")) {
    std::string_view rest = *path;
    // With "/opt/x/::bin:/usr" this tries /opt/x/bash, skips the empty and the relative entry,
    // then tries /usr/bash.
    while (true) {
      const std::size_t colon = rest.find(':');
      std::string_view folder = rest.substr(0, colon);
      if (!folder.empty() && folder.front() == '/') {
        while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
        std::string candidate(folder);
        if (candidate != "/") candidate += '/';
        candidate += "bash";
        if (exists(candidate)) return shell(std::move(candidate));
      }
      // Checked after the entry is tried, so the last one counts too; npos + 1 would wrap to 0 and
      // the loop would never end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return shell("/bin/sh");
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

bool path_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

CommandShell command_shell() {
  static const CommandShell resolved = resolve_command_shell(process_env, path_exists);
  return resolved;
}

}  // namespace vaxo
