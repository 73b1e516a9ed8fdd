// The options the GTK host leaves to GTK on the command line, against those
// GTK's own option group lists: one the host does not know would be refused as
// unknown, and one whose value it misjudges would take the next argument (a
// sign-in link) away or leave GTK's value behind as an argument.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "framework/gtk/gtk_app_host.hpp"

namespace vaxo {
namespace {

TEST(ToolkitOptions, EveryOptionGtkListsIsKnownWithWhetherItTakesAValue) {
  GOptionContext* context = g_option_context_new(nullptr);
  GOptionGroup* group = gtk_get_option_group(FALSE);
  g_option_context_add_group(context, group);  // the context owns the group
  gchar* help = g_option_context_get_help(context, FALSE, group);
  std::istringstream lines(help);
  g_free(help);
  g_option_context_free(context);

  const auto known = gtk_app_host().command_line_options();
  int listed = 0;
  for (std::string line; std::getline(lines, line);) {
    // "  --display=DISPLAY        X display to use"
    const auto start = line.find_first_not_of(' ');
    if (start == std::string::npos || line.compare(start, 2, "--") != 0) continue;
    const std::string option = line.substr(start + 2, line.find(' ', start) - start - 2);
    const auto equals = option.find('=');
    const std::string name = option.substr(0, equals);
    SCOPED_TRACE(option);
    ++listed;
    auto it = std::find_if(known.begin(), known.end(), [&](const ToolkitOption& o) { return o.name == name; });
    ASSERT_NE(it, known.end());
    EXPECT_EQ(!it->value.empty(), equals != std::string::npos);
  }
  EXPECT_GE(listed, 3);  // --class, --name and --display at least: the help was read
}

}  // namespace
}  // namespace vaxo
