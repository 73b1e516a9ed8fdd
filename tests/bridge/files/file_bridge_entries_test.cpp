// Stat, list and remove on real folders, links and special files.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "bridge/update_gate.hpp"
#include "fixtures/file_bridge_fixture.hpp"

namespace vaxo {
namespace {

using namespace testing_files;

// This helper and the two after it take the path as a std::string, so a NUL inside it reaches the
// bridge instead of ending the path early.
Result<Json> stat_of(const std::string& path) { return run({{"type", "file_stat"}, {"path", path}}); }
Result<Json> list_of(const std::string& path) { return run({{"type", "file_list"}, {"path", path}}); }
Result<Json> remove_of(const std::string& path) { return run({{"type", "file_remove"}, {"path", path}}); }

// A link is judged by what it leads to, while the answer repeats the path that was asked for. A
// path that leads nowhere is an answer of kind "missing", not an error, even when a regular file
// stands where a folder is needed ("f.txt/x"). A link loop or a NUL byte does give an error.
TEST(FileBridgeStat, KindFollowsLinksAndOnlyRegularFilesAreFiles) {
  TempDir dir;
  const fs::path d = dir.path();
  put_file(d / "f.txt", "hello");
  fs::create_directory(d / "folder");
  fs::create_symlink(d / "f.txt", d / "link");
  fs::create_symlink(d / "gone", d / "dangling");
  // A link to itself can never be resolved, so following it ends in ELOOP.
  fs::create_symlink(d / "loop", d / "loop");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {(d / "f.txt").string(), R"({"kind":"file","path":"%","sizeBytes":5})"},
      {(d / "folder").string(), R"({"kind":"not_file","path":"%"})"},
      {(d / "link").string(), R"({"kind":"file","path":"%","sizeBytes":5})"},
      {(d / "dangling").string(), R"({"kind":"missing","path":"%"})"},
      {(d / "nowhere" / "x").string(), R"({"kind":"missing","path":"%"})"},
      {(d / "f.txt" / "x").string(), R"({"kind":"missing","path":"%"})"},
      {(d / "fifo").string(), R"({"kind":"not_file","path":"%"})"},
      {(d / "loop").string(), "error: Metadata error: Too many levels of symbolic links (os error 40)"},
      {(d / "f.txt").string() + std::string(1, '\0'), "error: Metadata error: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string expected = c.answer;
    // The '%' stands for the requested path, which is known only at run time. The error rows
    // contain none and are compared as they are.
    if (auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, c.path);
    EXPECT_EQ(outcome(stat_of(c.path)), expected);
  }
}

TEST(FileBridgeStat, RefusedLookupIsAnError) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  fs::create_directory(dir.path() / "closed");
  // Without search permission on the folder, nothing can be learned about a name inside it, so
  // "missing" would be a wrong answer.
  fs::permissions(dir.path() / "closed", fs::perms::none);
  auto result = stat_of((dir.path() / "closed" / "x").string());
  // Permissions are restored before the check, so the temporary folder can be cleaned up whatever
  // the outcome.
  fs::permissions(dir.path() / "closed", fs::perms::owner_all);
  EXPECT_EQ(outcome(result), "error: Metadata error: Permission denied (os error 13)");
}

TEST(FileBridgeList, NamesOnlyInSystemOrderConvertedLossily) {
  TempDir dir;
  const fs::path d = dir.path();
  fs::create_directory(d / "empty");
  // An empty folder gives an empty array, not null or an error.
  EXPECT_EQ(outcome(list_of((d / "empty").string())), "[]");

  fs::create_directory(d / "full");
  put_file(d / "full" / "a.txt", "x");
  fs::create_directory(d / "full" / "sub");
  // A lone FF byte is a legal Linux file name but not UTF-8. JSON cannot carry it, so it is
  // expected as U+FFFD, the bytes EF BF BD.
  put_file(d / "full" / "b\xFF", "");
  auto listed = list_of((d / "full").string());
  ASSERT_TRUE(listed.ok()) << listed.error();
  std::vector<std::string> names;
  for (const auto& entry : *listed) {
    EXPECT_EQ(entry.size(), 1u) << entry.dump();  // {"name"} only: no kind, no size
    names.push_back(entry.at("name").get<std::string>());
  }
  // The system returns entries in no promised order, so the names are sorted before they are
  // compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b\xEF\xBF\xBD", "sub"}));

  EXPECT_EQ(outcome(list_of((d / "full" / "a.txt").string())), "error: ReadDir error: Not a directory (os error 20)");
  EXPECT_EQ(outcome(list_of((d / "none").string())),
            "error: ReadDir error: No such file or directory (os error 2)");
}

class FileBridgeRemove : public ::testing::Test {
 protected:
  // Runs after each test of this fixture, so a removal that failed or was refused must also have
  // given back its slot in the gate.
  void TearDown() override { EXPECT_EQ(desktop_update_gate().snapshot().active_operations, 0u); }
  // Must stay declared before d_, which is initialised from it; members are initialised in the
  // order of their declaration.
  TempDir dir_;
  const fs::path d_ = dir_.path();
};

TEST_F(FileBridgeRemove, RemovesATreeOfAnyDepth) {
  fs::path deep = d_ / "tree";
  // Two hundred levels of one-letter names make a deep tree whose path is still far shorter than
  // the system's limit.
  for (int i = 0; i < 200; ++i) deep /= "d";
  fs::create_directories(deep);
  put_file(deep / "leaf.txt", "x");
  put_file(d_ / "tree" / "top.txt", "x");
  ASSERT_EQ(::mkfifo((d_ / "tree" / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(outcome(remove_of((d_ / "tree").string())), R"({"ok":true})");
  // symlink_status does not follow links, so a dangling link left at this path would be noticed
  // too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(d_ / "tree")));
}

TEST_F(FileBridgeRemove, LinksAreRemovedNeverWhatTheyPointTo) {
  // The folders the links point to, each with something inside.
  fs::create_directories(d_ / "target");
  put_file(d_ / "target" / "keep.txt", "keep");
  fs::create_directories(d_ / "outside");
  put_file(d_ / "outside" / "keep.txt", "keep");
  fs::create_directory_symlink(d_ / "target", d_ / "link_to_folder");
  fs::create_directory_symlink(d_ / "target", d_ / "slash_link");
  fs::create_directories(d_ / "holder" / "inner");
  // One link sits directly in the removed folder and the next one a level deeper, so both the
  // first step and the descent are checked for following links.
  fs::create_directory_symlink(d_ / "outside", d_ / "holder" / "escape");
  fs::create_directory_symlink(d_ / "outside", d_ / "holder" / "inner" / "escape");

  EXPECT_EQ(outcome(remove_of((d_ / "link_to_folder").string())), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d_ / "link_to_folder")));
  // A trailing slash does not make the link be followed.
  EXPECT_EQ(outcome(remove_of((d_ / "slash_link").string() + "/")), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d_ / "slash_link")));
  EXPECT_EQ(outcome(remove_of((d_ / "holder").string())), R"({"ok":true})");
  EXPECT_FALSE(fs::exists(fs::symlink_status(d_ / "holder")));

  // The targets must keep their contents as well, not just exist.
  EXPECT_EQ(file_bytes(d_ / "target" / "keep.txt"), "keep");
  EXPECT_EQ(file_bytes(d_ / "outside" / "keep.txt"), "keep");
}

TEST_F(FileBridgeRemove, FailuresLeaveEverythingInPlace) {
  fs::create_directories(d_ / "dir" / "sub");
  put_file(d_ / "dir" / "sub" / "keep.txt", "keep");
  put_file(d_ / "file.txt", "keep");
  // In the row with a NUL, the part before it names the existing folder "dir". A path cut off at
  // the NUL would remove that folder, so the whole request has to fail.
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {(d_ / "missing").string(), "error: Remove error: No such file or directory (os error 2)"},
      {(d_ / "nowhere" / "x").string(), "error: Remove error: No such file or directory (os error 2)"},
      {(d_ / "file.txt").string() + "/", "error: Remove error: Not a directory (os error 20)"},
      // Would empty a folder the path does not name.
      {(d_ / "dir" / "sub").string() + "/.", "error: Remove error: Invalid argument (os error 22)"},
      {(d_ / "dir" / "sub").string() + "/..", "error: Remove error: Invalid argument (os error 22)"},
      {(d_ / "dir").string() + std::string(1, '\0') + "x", "error: Remove error: path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(remove_of(c.path)), c.answer);
  }
  // Checked after all the cases, so damage done by any one of them shows here.
  EXPECT_EQ(file_bytes(d_ / "dir" / "sub" / "keep.txt"), "keep");
  EXPECT_EQ(file_bytes(d_ / "file.txt"), "keep");
}

TEST_F(FileBridgeRemove, AnAdmittedInstallRefusesBeforeTheRequestIsRead) {
  put_file(d_ / "file.txt", "keep");
  ASSERT_TRUE(desktop_update_gate().begin_update_install().ok());
  auto valid = remove_of((d_ / "file.txt").string());
  // The path is a number, which is no valid request. Getting the gate's refusal instead of a
  // complaint about the path shows that the gate is asked first.
  auto malformed = run({{"type", "file_remove"}, {"path", 5}});
  // Both results are kept and the gate is reopened before anything is checked, so a failing check
  // cannot leave the install open for other tests.
  desktop_update_gate().end_update_install();
  EXPECT_EQ(outcome(valid), std::string("error: ") + kUpdateInstalling);
  EXPECT_EQ(outcome(malformed), std::string("error: ") + kUpdateInstalling);
  EXPECT_EQ(file_bytes(d_ / "file.txt"), "keep");
}

}  // namespace
}  // namespace vaxo
