// Lexical POSIX path operations of the "path" commands, as a table.
#include <gtest/gtest.h>

#include "support/posix_path.hpp"

namespace vaxo::posix_path {
namespace {

// A ".." removes the name before it. With none left it stays in a relative path, so "../a/../.."
// becomes "../..", and vanishes at the root, so "/.." is "/".
TEST(PosixPath, NormalizeJoinResolve) {
  struct Case {
    const char* in;
    const char* normalized;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"///a//b///", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"a/../..", ".."},
      {"../a/../..", "../.."},
      {"/..", "/"},
      {"/../x/../../y", "/y"},
      {"./../a", "../a"},
      {"a/.../b", "a/.../b"},   // "..." is a name
      {"a/..b/c", "a/..b/c"},   // so is "..b"
      {"é/ü//./ß", "é/ü/ß"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize(c.in), c.normalized) << '"' << c.in << '"';

  // Empty parts are skipped, the rest are joined with slashes and the result is normalized: "/a",
  // "../.." and "b" make "/a/../../b", hence "/b".
  EXPECT_EQ(join({}), ".");
  EXPECT_EQ(join({"", ""}), ".");
  EXPECT_EQ(join({"a", "", "b/", "/c"}), "a/b/c");  // an absolute later part does not restart
  EXPECT_EQ(join({"/a", "../..", "b"}), "/b");
  EXPECT_EQ(join({"a", "..", ".."}), "..");

  // The second argument is the working directory, which is used only when no part is absolute.
  EXPECT_EQ(resolve({}, "/work"), "/work");
  EXPECT_EQ(resolve({"a", "b/../c"}, "/work/dir"), "/work/dir/a/c");
  EXPECT_EQ(resolve({"a", "/b", "c"}, "/work"), "/b/c");  // right to left, up to an absolute part
  EXPECT_EQ(resolve({"/x", "", "y/"}, "/work"), "/x/y");
  // Two steps up reach the root from /work/dir, and the other two have no effect.
  EXPECT_EQ(resolve({"../../../.."}, "/work/dir"), "/");
  EXPECT_EQ(resolve({"/"}, "/work"), "/");
}

// The path is split as written, without normalizing: "a//b//c.txt" keeps "a//b" as its folder.
// Trailing slashes are ignored. The extension comes without its dot, and a leading dot starts a
// name, not an extension.
TEST(PosixPath, Components) {
  struct Case {
    const char* path;
    const char* dir;
    const char* base;
    const char* ext;
    bool absolute;
  };
  const Case cases[] = {
      {"", ".", "", "", false},
      {"/", "/", "", "", true},
      {"//", "/", "", "", true},
      {"a", ".", "a", "", false},
      {"a/", ".", "a", "", false},
      {"/a", "/", "a", "", true},
      {"//a//", "/", "a", "", true},
      {"/a/b/", "/a", "b", "", true},
      {"a//b//c.txt", "a//b", "c.txt", "txt", false},
      {"/x/archive.tar.gz", "/x", "archive.tar.gz", "gz", true},
      {"/x/.bashrc", "/x", ".bashrc", "", true},
      {"/x/.config.json", "/x", ".config.json", "json", true},
      {"name.", ".", "name.", "", false},
      {"..", ".", "..", "", false},
      {"/x/...", "/x", "...", "", true},
      {"dir.d/file", "dir.d", "file", "", false},  // the dot of a folder is not the file's
      {"./a", ".", "a", "", false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure of any of the four checks below.
    SCOPED_TRACE(std::string("\"") + c.path + '"');
    EXPECT_EQ(dirname(c.path), c.dir);
    EXPECT_EQ(basename(c.path), c.base);
    EXPECT_EQ(extname(c.path), c.ext);
    EXPECT_EQ(is_absolute(c.path), c.absolute);
  }

  // The suffix is compared exactly, case included, after trailing slashes are gone. It is plain
  // text, so "pdf" leaves the dot behind.
  EXPECT_EQ(basename("/x/report.pdf", ".pdf"), "report");
  EXPECT_EQ(basename("/x/report.pdf/", ".pdf"), "report");
  EXPECT_EQ(basename("/x/.pdf", ".pdf"), ".pdf");      // never the whole name
  EXPECT_EQ(basename("/x/report.pdf", "PDF"), "report.pdf");
  EXPECT_EQ(basename("/x/report.pdf", "pdf"), "report.");
}

}  // namespace
}  // namespace vaxo::posix_path
