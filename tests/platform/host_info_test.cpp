// Facts about this machine, as the page's "os" commands give them.
#include <gtest/gtest.h>

#include "fixtures/scoped_env.hpp"
#include "platform/host_info.hpp"

namespace vaxo {
namespace {

TEST(LanguageTag, PosixLocaleNamesBecomeBcp47TagsOrNone) {
  const struct {
    const char* locale;
    std::optional<std::string> tag;
  } cases[] = {
      {"de_AT.UTF-8@euro", "de-AT"},
      {"en_US.UTF-8", "en-US"},
      {"sr_RS@latin", "sr-RS"},
      {"ast_ES", "ast-ES"},
      {"fr", "fr"},
      // The C and POSIX locales name no language.
      {"C", std::nullopt},
      {"C.UTF-8", std::nullopt},
      {"C.utf8", std::nullopt},
      {"POSIX", std::nullopt},
      // Nothing that is no tag comes out as one.
      {"", std::nullopt},
      {"EN_us", std::nullopt},
      {"english_US", std::nullopt},
      {"en_", std::nullopt},
      {"en_U S", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(language_tag(c.locale), c.tag) << c.locale;
}

TEST(LanguageTag, TheUsersLanguageFollowsTheEnvironment) {
  test::ScopedEnv env;
  env.set("LANGUAGE", std::nullopt);
  env.set("LC_ALL", std::nullopt);
  env.set("LC_MESSAGES", std::nullopt);
  env.set("LANG", "C.UTF-8");
  EXPECT_EQ(user_language_tag(), std::nullopt);
  env.set("LANG", "pt_BR.UTF-8");
  EXPECT_EQ(user_language_tag(), "pt-BR");
  env.set("LANGUAGE", "de_CH:fr");
  EXPECT_EQ(user_language_tag(), "de-CH");
}

}  // namespace
}  // namespace vaxo
