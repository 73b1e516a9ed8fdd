/*
 * Checks how a filter spec is parsed and applied, how a style word is chosen, and what a logged
 * line looks like. A spec is a comma-separated list of directives, optionally followed by a slash
 * and a pattern; level and target are judged by enabled(), the pattern by matches(). The last test
 * sends records through the installed logger into a local vector, so the sink has to be removed
 * before that vector goes away.
 */
#include "support/logger.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vaxo::log {
namespace {

struct FilterCase {
  const char* spec;
  Level level;
  const char* target;
  bool enabled;
};

// With "debug,vaxo_security_desktop_lib=off" the target ending in ::pty matches both directives,
// and the longer one turns it off. enabled() ignores a pattern, so "info/needle" still admits x.
// In "a/b/c" the second slash voids the whole spec: had the directive a survived, x would be
// refused.
TEST(LogFilter, DirectivesDecideByLongestTargetPrefix) {
  const FilterCase cases[] = {
      {"info", Level::Info, "vaxo_security_desktop_lib", true},
      {"info", Level::Warn, "vaxo_security_desktop_lib::pty", true},
      {"info", Level::Debug, "vaxo_security_desktop_lib", false},
      // Set but empty: errors only.
      {"", Level::Error, "vaxo_security_desktop_lib", true},
      {"", Level::Warn, "vaxo_security_desktop_lib", false},
      // A target alone admits everything for it, nothing elsewhere.
      {"vaxo_security_desktop_lib::pty", Level::Trace, "vaxo_security_desktop_lib::pty", true},
      {"vaxo_security_desktop_lib::pty", Level::Error, "vaxo_security_desktop_lib", false},
      // The longer prefix wins over the global level, in either order.
      {"warn,vaxo_security_desktop_lib::keep_awake=debug", Level::Debug, "vaxo_security_desktop_lib::keep_awake", true},
      {"vaxo_security_desktop_lib::keep_awake=debug,warn", Level::Info, "vaxo_security_desktop_lib", false},
      {"debug,vaxo_security_desktop_lib=off", Level::Error, "vaxo_security_desktop_lib::pty", false},
      {"INFO", Level::Info, "x", true},
      // Malformed directives are skipped; the rest still applies.
      {"vaxo=nonsense,warn", Level::Warn, "vaxo", true},
      {"a=b=c", Level::Error, "x", true},  // nothing valid: errors only
      {"info/needle", Level::Info, "x", true},
      {"a/b/c", Level::Error, "x", true},
  };
  for (const auto& c : cases) {
    Filter f = Filter::parse(c.spec);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << "spec '" << c.spec << "' level " << level_name(c.level)
                                                        << " target " << c.target;
  }
}

TEST(LogFilter, ReportsMalformedDirectivesAndKeepsPattern) {
  std::vector<std::string> warnings;
  // The pattern is split off first, leaving "info" and "x=loud"; the latter is reported and
  // dropped.
  Filter f = Filter::parse("info,x=loud/needle", [&](const std::string& w) { warnings.push_back(w); });
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("loud"), std::string::npos);
  EXPECT_TRUE(f.matches("a needle here"));
  EXPECT_FALSE(f.matches("nothing"));
  EXPECT_EQ(f.max_level(), Level::Info);
  // The maximum is taken over all directives, so one target at trace raises it above the global
  // warn.
  EXPECT_EQ(Filter::parse("warn,a=trace").max_level(), Level::Trace);
}

// Unlike level names in a filter, these words are case-sensitive. A null pointer is allowed and
// means Auto.
TEST(LogStyle, OnlyExactWordsSelectAStyle) {
  EXPECT_EQ(parse_style(nullptr), Style::Auto);
  EXPECT_EQ(parse_style("always"), Style::Always);
  EXPECT_EQ(parse_style("never"), Style::Never);
  EXPECT_EQ(parse_style("Always"), Style::Auto);
  EXPECT_EQ(parse_style("NEVER"), Style::Auto);
  EXPECT_EQ(parse_style("sometimes"), Style::Auto);
  EXPECT_EQ(parse_style(""), Style::Auto);
}

TEST(Logger, RecordsCarryLevelAndTargetAndRespectTheFilter) {
  std::vector<std::string> lines;
  // Of the three records below, the second fails on its level and the third on the pattern, which
  // is tested against the message.
  install_for_test(Filter::parse("info/keep"), [&](std::string_view l) { lines.emplace_back(l); });
  info(kLogTargetPty, "keep {}", 1);
  debug(kLogTargetPty, "keep {}", 2);
  info(kLogTargetPty, "drop {}", 3);
  // This comes before the checks because a failed ASSERT returns at once and would leave a sink
  // that refers to the dead vector.
  uninstall_for_test();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO  vaxo_security_desktop_lib::pty] keep 1\n"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vaxo::log
