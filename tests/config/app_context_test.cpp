#include "config/app_context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include "config/embedded_data.hpp"
#include "config/framework_config.hpp"

namespace vaxo {
namespace {

TEST(AppContext, HoldsTheProgramsConfiguration) {
  auto built = build_app_context_on_thread();
  ASSERT_TRUE(built) << built.error();
  const AppContext& ctx = *built;
  EXPECT_EQ(ctx.config.product_name, "Orvane Dazorari");
  EXPECT_EQ(ctx.config.version, "0.4.0");
  EXPECT_EQ(ctx.config.identifier, "com.vaxo.security");
  EXPECT_FALSE(ctx.config.schema);
  EXPECT_FALSE(ctx.config.main_binary_name);
  ASSERT_EQ(ctx.config.app.windows.size(), 1u);
  EXPECT_EQ(ctx.config.app.windows[0], main_window_settings());
  EXPECT_EQ(ctx.config.app.security.csp, content_security_policy());
  EXPECT_FALSE(ctx.config.app.security.dev_csp);
  EXPECT_FALSE(ctx.config.app.security.headers);
  EXPECT_FALSE(ctx.config.app.security.asset_protocol.enabled);
  EXPECT_TRUE(ctx.config.app.with_global_api);
  EXPECT_FALSE(ctx.config.app.tray_icon);
  EXPECT_FALSE(ctx.app_icon);
  EXPECT_EQ(ctx.package_info.version.to_string(), "0.4.0");
  ASSERT_TRUE(ctx.default_window_icon);
  EXPECT_EQ(ctx.assets.list().size(), 1u);

  // The framework's view serves the table and names the one window.
  const FrameworkConfig f = make_framework_config(ctx);
  EXPECT_EQ(f.product_name, "Orvane Dazorari");
  EXPECT_EQ(f.version, "0.4.0");
  EXPECT_EQ(f.identifier, "com.vaxo.security");
  ASSERT_EQ(f.windows.size(), 1u);
  EXPECT_EQ(f.windows[0].label, "main");
  ASSERT_TRUE(f.assets);
  auto page = f.assets("/index.html");
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->csp);
  EXPECT_FALSE(f.assets("/missing"));
  ASSERT_TRUE(f.default_window_icon);
  EXPECT_EQ(f.default_window_icon->rgba.size(),
            std::size_t{f.default_window_icon->width} * f.default_window_icon->height * 4);
}

TEST(AppContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  std::size_t stack = 0;
  char name[16] = {};
  bool other_thread = false;
  const pthread_t caller = pthread_self();
  auto built = run_on_configuration_thread([&] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
    }
    pthread_getname_np(pthread_self(), name, sizeof name);
    other_thread = !pthread_equal(caller, pthread_self());
    return generated_app_context(compiled_in_assets());
  });
  ASSERT_TRUE(built);
  EXPECT_TRUE(other_thread);
  EXPECT_EQ(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, kConfigurationThreadName);
}

using AppContextDeathTest = ::testing::Test;

TEST_F(AppContextDeathTest, AFaultOnTheThreadEndsTheProcessWith101AndOneLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)run_on_configuration_thread([]() -> AppContext {
          (void)unwrap(Result<int>(err("unexpected character 'x'\nat 1")));
          return generated_app_context(compiled_in_assets());
        });
        std::exit(0);
      },
      ::testing::ExitedWithCode(101),
      "^the generated application context failed during creation: called `Result::unwrap\\(\\)` on an "
      "`Err` value: unexpected character 'x' at 1\n$");
}

TEST_F(AppContextDeathTest, AnyExceptionCountsAsAFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)run_on_configuration_thread([]() -> AppContext { throw 42; });
        std::exit(0);
      },
      ::testing::ExitedWithCode(101), "failed during creation");
}

}  // namespace
}  // namespace vaxo
