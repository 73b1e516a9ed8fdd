// The program's command line against GTK's own options: what each argument
// list asks for.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/gtk/gtk_app_host.hpp"
#include "shell/command_line.hpp"

namespace vaxo {
namespace {

using LaunchKind = LaunchRequest::Kind;

TEST(CommandLine, EachArgumentListAsksForOneThing) {
  const std::string link = "vevozir://auth?token=ab&desktop_state=cd";
  struct Case {
    std::vector<std::string> args;  // after the program path
    LaunchKind kind;
    std::string problem;
  };
  const Case cases[] = {
      {{}, LaunchKind::Start, ""},
      {{link}, LaunchKind::Start, ""},
      {{"-"}, LaunchKind::Start, ""},
      {{"some-word", link}, LaunchKind::Start, ""},  // not a link: the running instance skips it
      {{"-h"}, LaunchKind::Help, ""},
      {{"--help"}, LaunchKind::Help, ""},
      {{"-v"}, LaunchKind::Version, ""},
      {{"--version"}, LaunchKind::Version, ""},
      {{link, "--version"}, LaunchKind::Version, ""},
      // The first option that decides wins.
      {{"--help", "--bogus"}, LaunchKind::Help, ""},
      {{"--bogus", "--help"}, LaunchKind::Refused, "unknown option --bogus"},
      {{"-x"}, LaunchKind::Refused, "unknown option -x"},
      {{"-hv"}, LaunchKind::Refused, "unknown option -hv"},
      {{"--helpme"}, LaunchKind::Refused, "unknown option --helpme"},
      {{"--version=2"}, LaunchKind::Refused, "unknown option --version=2"},
      {{"-display", ":1"}, LaunchKind::Refused, "unknown option -display"},
      // GTK's options are GTK's: a value after "=" or in the next argument,
      // whatever that looks like, as GTK reads it.
      {{"--display", ":5", link}, LaunchKind::Start, ""},
      {{"--display=:5", "--class", "Other", "--name=other", "--gtk-module", "m", "--g-fatal-warnings", link},
       LaunchKind::Start, ""},
      {{"--name", "--help"}, LaunchKind::Start, ""},
      {{"--display"}, LaunchKind::Refused, "option --display needs a value"},
      // An empty value names nothing (GTK would open the environment's display).
      {{"--display="}, LaunchKind::Refused, "option --display needs a value"},
      {{"--display", "", link}, LaunchKind::Refused, "option --display needs a value"},
      {{"--class=", "--help"}, LaunchKind::Refused, "option --class needs a value"},
      {{"--name", ""}, LaunchKind::Refused, "option --name needs a value"},
      {{"--g-fatal-warnings=1"}, LaunchKind::Refused, "option --g-fatal-warnings takes no value"},
      // After "--" every argument is an argument.
      {{"--", "--bogus", link}, LaunchKind::Start, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"vaxo_security_desktop"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(::testing::PrintToString(c.args));
    LaunchRequest request = read_command_line(args, gtk_app_host().command_line_options());
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_EQ(request.problem, c.problem);
  }
}

}  // namespace
}  // namespace vaxo
