#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/environment.hpp"

namespace vaxo {
namespace {

// Commands keep the program's own variable order: an override takes the
// place of the variable it replaces, and a repeated or nameless entry of the
// base is not passed on.
TEST(Environment, OverridesInPlaceKeepTheBaseOrder) {
  struct Case {
    std::vector<std::string> base;
    std::vector<std::pair<std::string, std::string>> overrides;
    std::vector<std::string> expected;
  } cases[] = {
      {{"A=1", "B=2"}, {}, {"A=1", "B=2"}},
      {{"A=1", "B=2", "C=3"}, {{"B", "x=y"}, {"D", "4"}}, {"A=1", "B=x=y", "C=3", "D=4"}},
      {{"A=1", "NOEQUALS", "=nameless", "A=2", "B="}, {}, {"A=1", "B="}},
      {{"A=1"}, {{"N", "first"}, {"A", "a"}, {"N", "last"}}, {"A=a", "N=last"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(merge_environment(c.base, c.overrides, OverridePlacement::in_place), c.expected);
  }
}

}  // namespace
}  // namespace vaxo
