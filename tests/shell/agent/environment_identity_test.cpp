/*
 * Checks how the environment identifier is created and read back, and what the operating-system
 * record contains. The identifier tests go through get_environment_id on a temporary folder and
 * then inspect the folder itself, since the file named environment-id is the state that callers
 * share. One test races first calls from threads and a second process, another feeds in prepared
 * file contents. The record test passes diagnostics in directly and needs no application.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "shell/agent/environment_identity.hpp"
#include "shell/agent/os_info.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

TEST(EnvironmentIdentity, ConcurrentFirstCallsAgreeAcrossThreadsAndProcesses) {
  TempDir dir;
  // This folder does not exist yet, so the racing first calls have to cope with creating it as
  // well as the file.
  fs::path data = dir.path() / "data";
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  // Forks before any thread is started, so the child cannot inherit a lock held by a thread that
  // does not exist in it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto id = get_environment_id(data);
    std::string out = id.ok() ? *id : "error: " + id.error();
    (void)!write(pipe_fds[1], out.data(), out.size());
    // Leaves without running destructors or exit handlers. A normal exit path could let the child
    // delete the temporary folder the parent is still using, or go on running tests.
    _exit(0);
  }
  // The parent's copy of the write end must be closed, or the read loop below would never see end
  // of file.
  close(pipe_fds[1]);
  // Sized up front because each thread keeps a reference to its slot. The push_back that may
  // reallocate comes only after the joins.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (auto& slot : ids) {
    threads.emplace_back([&slot, &data] {
      auto id = get_environment_id(data);
      slot = id.ok() ? *id : "error: " + id.error();
    });
  }
  for (auto& t : threads) t.join();
  std::string from_child;
  char buf[128];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) from_child.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  ids.push_back(from_child);

  std::set<std::string> distinct(ids.begin(), ids.end());
  ASSERT_EQ(distinct.size(), 1u) << *distinct.begin();
  // 32 hexadecimal digits and 4 hyphens. This also catches the case where all nine callers got the
  // same error text, which would pass the check for one distinct value.
  EXPECT_EQ(ids[0].size(), 36u);
  // The losers of the race must leave no temporary or second file behind.
  EXPECT_EQ(names_in(data), std::vector<std::string>{"environment-id"});
  EXPECT_EQ(*get_environment_id(data), ids[0]);
}

TEST(EnvironmentIdentity, ReadsLenientlyAndNeverRepairs) {
  struct Case {
    std::string content;
    std::string expected;  // an identifier, or the start of the error
  } cases[] = {
      {"67E55044-10B1-426F-9247-BB680E5FE0C8\n", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {" {67e55044-10b1-426f-9247-bb680e5fe0c8} ", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "Invalid environment identity version"},
      {"not an id", "invalid"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::path file = dir.path() / "environment-id";
    std::ofstream(file) << c.content;
    // The second call would expose a first call that replaced the bad content with a new
    // identifier.
    for (int call = 0; call < 2; ++call) {
      auto id = get_environment_id(dir.path());
      std::string got = id.ok() ? *id : id.error();
      // Compares only the beginning, since an error may continue with details after the expected
      // words.
      EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << c.content;
    }
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.content);
  }
  TempDir dir;
  // A folder in the file's place makes the read fail with Linux error 21, "is a directory", which
  // must be reported rather than replaced.
  fs::create_directory(dir.path() / "environment-id");
  auto id = get_environment_id(dir.path());
  ASSERT_FALSE(id.ok());
  EXPECT_NE(id.error().find("(os error 21)"), std::string::npos) << id.error();
  EXPECT_FALSE(get_environment_id(std::nullopt).ok());
}

TEST(OsInfo, KeysInDeclaredOrderAndTruthfulPlatform) {
  LifecycleDiagnostics d;
  d.launch_id = "0123456789abcdef0123456789abcdef";
  d.previous_exit = PreviousExit::Unclean;
  d.previous_web_process_termination = WebProcessTermination::Crashed;
  auto info = desktop_os_info(&d, 7);
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "arch", "release", "hostname", "lifecycle"}));
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["lifecycle"].dump(),
            "{\"launchId\":\"0123456789abcdef0123456789abcdef\",\"previousExit\":\"unclean\","
            "\"previousWebProcessTermination\":\"crashed\",\"pageGeneration\":7,\"webProcessTermination\":\"none\"}");
  EXPECT_FALSE(desktop_os_info(nullptr, 0).contains("lifecycle"));
}

}  // namespace
}  // namespace vaxo
