// Opening a path with no link anywhere in it, on real folders: what a picked
// file's reader relies on when the path may have changed since it was checked.

#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixtures/temp_dir.hpp"
#include "platform/beneath.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;

TEST(OpenWithoutLinks, RefusesALinkInAnyComponentAndNeverWaits) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  std::ofstream(dir.path() / "real" / "file.txt") << "content";
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "folder-link");
  fs::create_symlink(dir.path() / "real" / "file.txt", dir.path() / "real" / "file-link");
  ASSERT_EQ(::mkfifo((dir.path() / "real" / "fifo").c_str(), 0600), 0);

  struct Case {
    std::string path;
    int flags;
    int error;  // 0: opened
  } cases[] = {
      {(dir.path() / "real" / "file.txt").string(), O_RDONLY, 0},
      {(dir.path() / "real" / "file.txt").string(), O_PATH, 0},
      {(dir.path() / "folder-link" / "file.txt").string(), O_RDONLY, ELOOP},
      {(dir.path() / "folder-link" / "file.txt").string(), O_PATH, ELOOP},
      {(dir.path() / "real" / "file-link").string(), O_RDONLY, ELOOP},
      {(dir.path() / "real" / "missing").string(), O_RDONLY, ENOENT},
      {"real/file.txt", O_RDONLY, EINVAL},
      {std::string("/tmp/a\0b", 8), O_RDONLY, EINVAL},
      // A FIFO opened for reading without blocking: it is there, and not a file.
      {(dir.path() / "real" / "fifo").string(), O_RDONLY | O_NONBLOCK, 0},
  };
  // The kernel's openat2, and the component walk that stands in where a
  // sandbox refuses it, give the same answers.
  for (bool walk : {false, true}) {
    beneath::force_component_walk_for_test(walk);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path + (walk ? " (walk)" : " (openat2)"));
      auto opened = open_without_links(c.path, c.flags);
      if (c.error) {
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error(), c.error);
        continue;
      }
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(S_ISREG(opened->info.st_mode), c.path.ends_with("file.txt"));
    }
  }
  beneath::force_component_walk_for_test(false);
}

}  // namespace
}  // namespace vaxo
