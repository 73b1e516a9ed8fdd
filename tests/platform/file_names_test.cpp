// Names and folders on real temporary folders: the failures the bridge turns
// into words must say which operation failed, and a link never replaces.

#include "platform/file_names.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "fixtures/temp_dir.hpp"
#include "platform/beneath.hpp"
#include "platform/folder_tree.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;

std::string file_names_read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The folder listing tells a folder it cannot open ("opendir") from one that
// fails while it is read; the page sees different words for the two.
TEST(ListFolderNames, NamesTheOpenAsTheFailedOperation) {
  TempDir dir;
  std::ofstream(dir.path() / "file.txt") << "x";
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(dir.path() / "sub", dir.path() / "link");

  auto listed = list_folder_names(dir.path().string());
  ASSERT_TRUE(listed.ok());
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<std::string>{"file.txt", "link", "sub"}));
  EXPECT_TRUE(list_folder_names((dir.path() / "link").string()).ok());  // links followed

  struct Case {
    fs::path path;
    int code;
  } cases[] = {{dir.path() / "missing", ENOENT}, {dir.path() / "file.txt", ENOTDIR}};
  for (const auto& c : cases) {
    auto failed = list_folder_names(c.path.string());
    ASSERT_FALSE(failed.ok()) << c.path;
    EXPECT_EQ(std::string_view(failed.error().operation), "opendir") << c.path;
    EXPECT_EQ(failed.error().code, c.code) << c.path;
  }
}

TEST(MakeFolders, CreatesTheMissingOnesAndStopsAtAFileInTheWay) {
  TempDir dir;
  const fs::path deep = dir.path() / "a" / "b" / "c";
  ASSERT_TRUE(make_folders(deep.string()).ok());
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_TRUE(make_folders(deep.string()).ok());  // already there

  std::ofstream(dir.path() / "file") << "x";
  for (const fs::path& blocked : {dir.path() / "file", dir.path() / "file" / "below"}) {
    auto made = make_folders(blocked.string());
    ASSERT_FALSE(made.ok()) << blocked;
    EXPECT_EQ(std::string_view(made.error().operation), "mkdir") << blocked;
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
}

// Giving a file its name never replaces one that is there: the first writer's
// file stands, whether the new file is unnamed (O_TMPFILE) or named.
TEST(LinkNames, NeverReplaceAnExistingName) {
  TempDir dir;
  const fs::path final_path = dir.path() / "final";
  std::ofstream(final_path) << "first";

  auto unnamed = open_path(dir.path().string(), O_WRONLY | O_TMPFILE, 0600);
  if (unnamed.ok()) {
    auto linked = link_descriptor(unnamed->get(), final_path.string());
    ASSERT_FALSE(linked.ok());
    EXPECT_EQ(std::string_view(linked.error().operation), "linkat");
    EXPECT_EQ(linked.error().code, EEXIST);
    const fs::path fresh = dir.path() / "fresh";
    ASSERT_TRUE(link_descriptor(unnamed->get(), fresh.string()).ok());
    EXPECT_TRUE(fs::is_regular_file(fresh));
  }

  std::ofstream(dir.path() / "second") << "second";
  auto linked = link_file((dir.path() / "second").string(), final_path.string());
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().code, EEXIST);
  EXPECT_EQ(file_names_read_text(final_path), "first");
}

TEST(LinkStatus, DescribesALinkItselfWherePathStatusFollowsIt) {
  TempDir dir;
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink(dir.path() / "sub", dir.path() / "link");
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  const std::string link = (dir.path() / "link").string();

  auto own = link_status(link);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(S_ISLNK(own->st_mode));
  EXPECT_TRUE(is_folder(link));
  EXPECT_TRUE(link_status((dir.path() / "dangling").string()).ok());
  auto followed = path_status((dir.path() / "dangling").string());
  ASSERT_FALSE(followed.ok());
  EXPECT_EQ(std::string_view(followed.error().operation), "stat");
  EXPECT_EQ(followed.error().code, ENOENT);
}

}  // namespace
}  // namespace vaxo
