// The opener through GIO for real: the desktop's default handler for a link
// is a stand-in registered in temporary XDG folders, and what it is started
// with is what the program's own children get. GIO reads those folders once
// per process, so the launch happens in a child run of this test program.

#include "framework/plugins/opener.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/descriptor_limit.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildVariable = "VAXO_OPENER_LIMIT_CHILD";
constexpr rlim_t kStartedSoftLimit = 256;

// As the program starts: a low soft limit, raised to the hard one, then a link
// opened.
TEST(OpenerLimitChild, Child) {
  if (!std::getenv(kChildVariable)) GTEST_SKIP() << "runs only as the child of TheHandlerGetsTheStartedLimit";
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, kStartedSoftLimit);
  limit.rlim_cur = kStartedSoftLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  raise_descriptor_limit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_EQ(limit.rlim_cur, limit.rlim_max);
  Status opened = open_externally_and_wait("vaxo-limit-probe:check");
  EXPECT_TRUE(opened) << opened.error();
}

// The browser or file manager the opener starts gets the soft descriptor limit
// the program was started with, not the one it raised for itself.
TEST(OpenerLimit, TheHandlerGetsTheStartedLimit) {
  TempDir dir;
  const fs::path data = dir.path() / "data", config = dir.path() / "config", system = dir.path() / "system";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(system);
  const fs::path output = dir.path() / "limits", handler = dir.path() / "handler";
  std::ofstream(handler) << "#!/bin/sh\n{ ulimit -Sn; printf '%s\\n' \"$1\"; } > \"" << output.string()
                         << ".tmp\" && mv \"" << output.string() << ".tmp\" \"" << output.string() << "\"\n";
  fs::permissions(handler, fs::perms::owner_all);
  std::ofstream(data / "applications" / "vaxo-test-limit-probe.desktop")
      << "[Desktop Entry]\nType=Application\nName=Limit probe\nExec=" << handler.string()
      << " %u\nMimeType=x-scheme-handler/vaxo-limit-probe;\nNoDisplay=true\n";
  std::ofstream(config / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/vaxo-limit-probe=vaxo-test-limit-probe.desktop\n";

  const test::TestChildRun child = test::run_test_in_child(
      "OpenerLimitChild.Child", {{"XDG_DATA_HOME", data.string()},
                                 {"XDG_CONFIG_HOME", config.string()},
                                 {"XDG_DATA_DIRS", system.string()},
                                 {"XDG_CONFIG_DIRS", system.string()},
                                 {kChildVariable, "1"}});
  ASSERT_TRUE(child.passed()) << child.output;
  // The handler runs on its own once started.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(output); }, std::chrono::seconds(10)));
  EXPECT_EQ(test::read_file(output), std::to_string(kStartedSoftLimit) + "\nvaxo-limit-probe:check\n");
}

}  // namespace
}  // namespace vaxo
