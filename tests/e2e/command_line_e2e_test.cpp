// The real program's command line: help and version print and exit, an
// unknown option is refused with the usage on standard error and status 2, all
// without a display or an instance folder, so only an answer that opens
// nothing can pass. A start whose display cannot be had leaves nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "fixtures/desktop_run.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/command_line.hpp"
#include "support/unique_fd.hpp"

namespace vaxo {
namespace {

using namespace test;

TEST(CommandLineEndToEnd, HelpVersionAndRefusalsAnswerWithoutAWindow) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;     // exactly, or with "…" at the end: what it starts with
    std::string errors;  // likewise
  };
  const std::string usage = "Usage: " + std::string(test::kDesktopProgram) + " [OPTION…] [LINK]\n";
  const std::string program = std::string(test::kDesktopProgram) + ": ";
  const Case cases[] = {
      {{"--version"}, 0, printed_version() + "\n", ""},
      {{"-v"}, 0, printed_version() + "\n", ""},
      {{"--help"}, 0, usage + "…", ""},
      {{"-h"}, 0, usage + "…", ""},
      {{"--display=:99", "--bogus"}, 2, "", program + "unknown option --bogus\n" + usage + "…"},
      {{"--class"}, 2, "", program + "option --class needs a value\n" + usage + "…"},
  };
  const std::map<std::string, std::string> env = {{"DISPLAY", ""},
                                                   {"WAYLAND_DISPLAY", ""},
                                                   {"HOME", dir.path().string()},
                                                   {"XDG_RUNTIME_DIR", (dir.path() / "none").string()},
                                                   {"XDG_CACHE_HOME", (dir.path() / "none").string()},
                                                   {"XDG_DATA_HOME", (dir.path() / "none").string()}};
  const auto matches = [](const std::string& printed, const std::string& expected) {
    if (expected.ends_with("…")) return printed.starts_with(expected.substr(0, expected.size() - 3));
    return printed == expected;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const fs::path out = dir.path() / "out", errors = dir.path() / "errors";
    fs::remove(out);
    fs::remove(errors);
    UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::vector<std::string> argv = {test::kDesktopProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, env, errors, out_fd.get());
    auto status = child.wait_exit(Clock::now() + 10s);
    ASSERT_TRUE(status) << read_file(errors);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status << read_file(errors);
    EXPECT_TRUE(matches(read_file(out), c.out)) << read_file(out);
    EXPECT_TRUE(matches(read_file(errors), c.errors)) << read_file(errors);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "none"));  // no instance folder, no data
}

// With a display to open: an empty --display value is refused before any
// display, instance, cache or web process; a display that nobody serves ends
// the start with status 1, and the single-instance lock, socket and folder it
// set up go with it. Either way the test's home is as it was.
TEST(CommandLineEndToEnd, AnEmptyOrUnservedDisplayLeavesNothingBehind) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errors;  // what standard error starts with
  };
  const std::string usage = "Usage: " + std::string(test::kDesktopProgram) + " [OPTION…] [LINK]\n";
  const std::string program = std::string(test::kDesktopProgram) + ": ";
  const Case cases[] = {
      {{"--display="}, 2, program + "option --display needs a value\n" + usage},
      {{"--display", ""}, 2, program + "option --display needs a value\n" + usage},
      {{"--display=:4711"}, 1, "error while building the application: cannot open a display"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    TempDir dir;
    const fs::path home = dir.path() / "home", errors = dir.path() / "errors";
    auto env = desktop_environment(home, "http://localhost:9/");
    const auto before = files_below(home);
    std::vector<std::string> argv = {test::kDesktopProgram};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child(argv, env, errors);
    auto status = child.wait_exit(Clock::now() + 20s);
    ASSERT_TRUE(status) << read_file(errors);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status << read_file(errors);
    EXPECT_TRUE(read_file(errors).starts_with(c.errors)) << read_file(errors);
    EXPECT_EQ(files_below(home), before);
  }
}

}  // namespace
}  // namespace vaxo
