/*
 * Checks the order in which a shell is chosen: a configured path, two fixed bash locations, the
 * folders of PATH, and /bin/sh when nothing else is found. The table passes in its own environment
 * lookup and existence check, so those cases need no real variables or files. The later tests use
 * a real folder and the process's own environment.
 */
#include "platform/command_shell.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "fixtures/temp_dir.hpp"

namespace vaxo {
namespace {

TEST(CommandShell, ResolutionTable) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    // Matched as exact strings, so the spelling of a probe counts: for the PATH entry
    // "/opt/tools/" the resolver must ask for "/opt/tools/bash", with a single slash.
    std::set<std::string> existing;
    const char* program;
  } cases[] = {
      {"configured path that exists", {{"VAXO_BASH_PATH", "/opt/git/bash"}}, {"/opt/git/bash", "/bin/bash"},
       "/opt/git/bash"},
      {"configured path is taken unchanged", {{"VAXO_BASH_PATH", "/opt//bash/"}}, {"/opt//bash/"}, "/opt//bash/"},
      {"configured path missing", {{"VAXO_BASH_PATH", "/nowhere/bash"}}, {"/bin/bash"}, "/bin/bash"},
      {"configured path empty", {{"VAXO_BASH_PATH", ""}}, {"", "/usr/bin/bash"}, "/usr/bin/bash"},
      {"configured path not UTF-8", {{"VAXO_BASH_PATH", "/opt/\xFF"}}, {"/opt/\xFF", "/bin/bash"}, "/bin/bash"},
      {"/bin/bash before /usr/bin/bash", {}, {"/bin/bash", "/usr/bin/bash"}, "/bin/bash"},
      {"/usr/bin/bash", {}, {"/usr/bin/bash"}, "/usr/bin/bash"},
      {"first bash on PATH",
       {{"PATH", "/a:/b:/c"}},
       {"/b/bash", "/c/bash"},
       "/b/bash"},
      {"PATH skips empty and relative folders",
       {{"PATH", "::bin:./x:/opt/tools/"}},
       {"bash", "/bash", "bin/bash", "./x/bash", "/opt/tools/bash"},
       "/opt/tools/bash"},
      {"PATH root folder", {{"PATH", "/"}}, {"/bash"}, "/bash"},
      {"nothing found on PATH", {{"PATH", "/a:/b"}}, {"/a/sh"}, "/bin/sh"},
      {"no PATH at all", {}, {}, "/bin/sh"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records each path the resolver asks about, because a wrong probe that finds nothing would
    // not show in the result.
    std::vector<std::string> probed;
    const CommandShell shell = resolve_command_shell(
        [&](std::string_view name) -> std::optional<std::string> {
          auto it = c.env.find(std::string(name));
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        [&](const std::string& path) {
          probed.push_back(path);
          return c.existing.count(path) > 0;
        });
    EXPECT_EQ(shell.program, c.program);
    EXPECT_EQ(shell.flag, "-c");
    for (const auto& p : probed) EXPECT_FALSE(p.empty()) << "an empty path was probed";
  }
}

// Existence is the whole test for a configured path: a directory passes and is returned as the
// program.
TEST(CommandShell, ConfiguredFolderCountsAsExisting) {
  TempDir dir;
  const std::string folder = dir.path().string();
  const CommandShell shell = resolve_command_shell(
      [&](std::string_view name) -> std::optional<std::string> {
        if (name == "VAXO_BASH_PATH") return folder;
        return std::nullopt;
      },
      path_exists);
  EXPECT_EQ(shell.program, folder);
  EXPECT_FALSE(path_exists((dir.path() / "missing").string()));
}

TEST(CommandShell, ResolvedOnceForTheProcess) {
  const CommandShell first = command_shell();
  EXPECT_EQ(first, resolve_command_shell(process_env, path_exists));
  EXPECT_TRUE(path_exists(first.program));
  // Later changes are not seen until restart.
  ::setenv("VAXO_BASH_PATH", "/", 1);
  // "/" exists, so a fresh resolution would now answer "/"; getting the first value again shows
  // that it was kept.
  EXPECT_EQ(command_shell(), first);
  ::unsetenv("VAXO_BASH_PATH");
}

}  // namespace
}  // namespace vaxo
