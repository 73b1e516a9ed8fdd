#pragma once
// The shell that runs every streamed command text and every terminal session,
// chosen once per process:
//   1. $VAXO_BASH_PATH, when set (as valid UTF-8) and something exists at that
//      path (file or folder); a relative value is made absolute against the
//      working folder when it is checked (a spawn later changes folder);
//   2. /bin/bash, then /usr/bin/bash, when it exists;
//   3. the first "bash" found in an absolute folder of $PATH (empty and
//      relative entries are skipped: they would make the shell depend on the
//      working folder);
//   4. /bin/sh.
// Every choice takes the switch "-c": the command text follows it as one
// ordinary argument (no quoting is involved, argv is passed as it is).
// A bash installed or a variable changed after the first resolution is seen
// only after a restart.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo {

struct CommandShell {
  std::string program;  // path of the shell executable
  std::string flag;     // the switch that precedes the command text
  bool operator==(const CommandShell&) const = default;
};

// Reads an environment variable; none when unset.
using ShellEnvGetter = std::function<std::optional<std::string>(std::string_view name)>;
// Whether something exists at a path (its metadata can be read).
using ShellPathExists = std::function<bool(const std::string& path)>;

// The resolution itself, a pure function of its two probes.
CommandShell resolve_command_shell(const ShellEnvGetter& env, const ShellPathExists& exists);

// The real probes: the process environment, and stat(2) (links followed).
std::optional<std::string> process_env(std::string_view name);
bool path_exists(const std::string& path);

// The process's shell: resolved from the real environment and file system on
// the first call (concurrent first callers wait for that one resolution), then
// a copy of the same value on every call.
CommandShell command_shell();

}  // namespace vaxo
