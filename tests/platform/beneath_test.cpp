// Files beneath a root, resolved by the kernel and by the component walk that
// stands in where a sandbox refuses openat2: both end a cycle of links.

#include "platform/beneath.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>

#include "fixtures/temp_dir.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs `body` in a child process and answers the text of the errno it exits
// with, or a note when it has not ended within `limit` (it is killed then): a
// resolution that spins for ever fails the test instead of hanging the run.
std::string outcome_within(std::chrono::milliseconds limit, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) ::_exit(body());
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd ended{pidfd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&ended, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready != 1) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(pidfd);
  if (ready != 1) return "still resolving after " + std::to_string(limit.count()) + " ms";
  if (!WIFEXITED(status)) return "ended by a signal";
  return WEXITSTATUS(status) == 0 ? "opened" : beneath::error_text(WEXITSTATUS(status));
}

TEST(Beneath, ACycleOfLinksEndsWithTooManyLevels) {
  TempDir dir;
  fs::create_directory_symlink("b", dir.path() / "a");
  fs::create_directory_symlink("a", dir.path() / "b");
  fs::create_directory_symlink("self", dir.path() / "self");
  const std::string too_many = "Too many levels of symbolic links (os error 40)";
  for (bool walk : {false, true}) {
    for (const char* path : {"a/x.txt", "self/x.txt", "a/b/new/x.txt"}) {
      SCOPED_TRACE(std::string(path) + (walk ? " (walk)" : " (openat2)"));
      auto in_child = [&](bool create_folders) {
        return outcome_within(10s, [&] {
          beneath::force_component_walk_for_test(walk);
          auto root = beneath::open_root(dir.path().string());
          if (!root.ok()) return root.error();
          if (create_folders) {
            auto made = beneath::create_folders(root->get(), fs::path(path).parent_path().string());
            return made.ok() ? 0 : made.error();
          }
          auto opened = beneath::open_file(root->get(), path, O_WRONLY | O_CREAT, 0600);
          return opened.ok() ? 0 : opened.error();
        });
      };
      EXPECT_EQ(in_child(false), too_many);
      EXPECT_EQ(in_child(true), too_many);
    }
  }
}

}  // namespace
}  // namespace vaxo
