// The private copy of a carried module: written once, kept while it checks
// out, replaced when altered, never placed where another user could have
// changed it. Real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "fixtures/temp_dir.hpp"
#include "platform/private_copy.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p) {
  struct stat info {};
  EXPECT_EQ(::lstat(p.c_str(), &info), 0) << p;
  return info.st_mode & 07777;
}

TEST(PrivateCopy, WrittenPrivateKeptWhileItChecksOutAndReplacedWhenAltered) {
  TempDir base;
  const std::string bytes = std::string("\x7f" "ELF", 4) + std::string(5000, '\0') + "module";
  auto folder = install_private_copy(base.path(), "app-ext-", "m.so", bytes);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(folder->filename(), "app-ext-" + sha256_hex(bytes).substr(0, 32));
  EXPECT_EQ(mode_of(*folder), 0700u);
  EXPECT_EQ(read(*folder / "m.so"), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 1);  // no temporary left

  // Altered in place (same size) or cut short: replaced, in the same folder.
  for (const std::string& altered : {std::string(bytes.size(), 'x'), bytes.substr(0, 10)}) {
    fs::permissions(*folder / "m.so", fs::perms::owner_write, fs::perm_options::add);
    { std::ofstream(*folder / "m.so", std::ios::binary | std::ios::trunc) << altered; }
    auto again = install_private_copy(base.path(), "app-ext-", "m.so", bytes);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *folder);
    EXPECT_EQ(read(*folder / "m.so"), bytes);
  }
  // Another build's bytes get a folder of their own.
  auto other = install_private_copy(base.path(), "app-ext-", "m.so", bytes + "2");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *folder);

  // A folder of ours that others could read is narrowed again.
  ::chmod(folder->c_str(), 0755);
  ASSERT_TRUE(install_private_copy(base.path(), "app-ext-", "m.so", bytes));
  EXPECT_EQ(mode_of(*folder), 0700u);
}

TEST(PrivateCopy, RefusesFoldersItCannotTrust) {
  const std::string bytes = "module bytes";
  const std::string name = "ext-" + sha256_hex(bytes).substr(0, 32);
  struct Case {
    const char* what;
    void (*prepare)(const fs::path& base, const std::string& name);
  };
  const Case cases[] = {
      {"a folder others may write", [](const fs::path& b, const std::string& n) {
         fs::create_directory(b / n);
         ::chmod((b / n).c_str(), 0777);
       }},
      {"a link to a folder", [](const fs::path& b, const std::string& n) {
         fs::create_directory(b / "elsewhere");
         fs::create_directory_symlink(b / "elsewhere", b / n);
       }},
      {"a file where the folder goes", [](const fs::path& b, const std::string& n) { std::ofstream(b / n) << "x"; }},
      {"a folder where the module goes", [](const fs::path& b, const std::string& n) {
         fs::create_directories(b / n / "m.so");
       }},
  };
  for (const Case& c : cases) {
    TempDir base;
    c.prepare(base.path(), name);
    EXPECT_FALSE(install_private_copy(base.path(), "ext-", "m.so", bytes)) << c.what;
  }
  EXPECT_FALSE(install_private_copy("relative/base", "ext-", "m.so", bytes));
}

}  // namespace
}  // namespace vaxo
