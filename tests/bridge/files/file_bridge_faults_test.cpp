// The file bridge and atomic saves under injected faults: out of descriptors,
// and a full disk (a small tmpfs, where this machine allows mounting one).
// Each fault ends in a clear error with nothing left behind, and the next
// request is served.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bridge/update_gate.hpp"
#include "fixtures/file_bridge_fixture.hpp"
#include "fixtures/faults.hpp"
#include "platform/atomic_file.hpp"

namespace vaxo {
namespace {

using namespace std::chrono_literals;
using namespace testing_files;

std::size_t slots() { return desktop_update_gate().snapshot().active_operations; }

TEST(FileBridgeFaults, OutOfDescriptorsEachRequestFailsClearlyAndTheNextIsServed) {
  TempDir dir;
  put_file(dir.path() / "a.txt", "hello\n");
  fs::create_directories(dir.path() / "folder");
  const std::string file = (dir.path() / "a.txt").string();
  const Json requests[] = {
      {{"type", "file_read"}, {"path", file}},
      {{"type", "file_stat"}, {"path", file}},
      {{"type", "file_list"}, {"path", (dir.path() / "folder").string()}},
      {{"type", "file_write"}, {"path", (dir.path() / "b.txt").string()}, {"content", "x"}},
      {{"type", "file_append"}, {"path", file}, {"content", "more"}, {"allowedRoot", dir.path().string()}},
  };
  const std::size_t descriptors = test::open_descriptor_count();
  for (const Json& request : requests) {
    SCOPED_TRACE(request.dump());
    Result<Json> limited = err("");
    {
      test::DescriptorLimit limit(0);
      limited = run(request);
    }
    if (request["type"] != "file_stat") {  // a stat needs no descriptor
      ASSERT_FALSE(limited.ok()) << dump_json(*limited);
      EXPECT_NE(limited.error().find("(os error 24)"), std::string::npos) << limited.error();
    }
    EXPECT_EQ(slots(), 0u);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    auto served = run(request);
    EXPECT_TRUE(served.ok()) << served.error();
  }
  EXPECT_EQ(file_bytes(dir.path() / "a.txt"), "hello\nmore");
}

TEST(FileBridgeFaults, AFullDiskFailsWritesClearlyAndKeepsWhatWasThere) {
  test::SmallFileSystem disk(64 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << "full-disk test skipped: " << disk.why();
  const fs::path kept = disk.path() / "kept.txt";
  put_file(kept, "old content");
  const std::size_t descriptors = test::open_descriptor_count();
  const std::string too_big(256 * 1024, 'x');

  struct Case {
    const char* name;
    std::function<Status()> write;
    std::function<void()> check;  // what must still be there
  };
  const Case cases[] = {
      {"bridge write", [&] { auto r = run({{"type", "file_write"}, {"path", (disk.path() / "big.txt").string()},
                                           {"content", too_big}});
                             return r.ok() ? Status{} : Status(err(r.error())); },
       [] {}},
      {"bridge append", [&] { auto r = run({{"type", "file_append"}, {"path", kept.string()}, {"content", too_big}});
                              return r.ok() ? Status{} : Status(err(r.error())); },
       [&] { EXPECT_TRUE(file_bytes(kept).starts_with("old content")); }},
      {"atomic replace", [&] { return replace_file_atomically(kept, too_big, unique_temp_name(".kept-", ".tmp")); },
       [&] { EXPECT_TRUE(file_bytes(kept).starts_with("old content")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status status = c.write();
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("(os error 28)"), std::string::npos) << status.error();
    c.check();
    EXPECT_EQ(slots(), 0u);
    EXPECT_EQ(test::open_descriptor_count(), descriptors);
    // Free the space a partial write took, as a user would; then the next write is served.
    fs::remove(disk.path() / "big.txt");
    put_file(kept, "old content");
    EXPECT_TRUE(replace_file_atomically(kept, "new content", unique_temp_name(".kept-", ".tmp")).ok());
    EXPECT_EQ(file_bytes(kept), "new content");
    put_file(kept, "old content");
  }
  // No temporary of the atomic replace is left on the full disk.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"kept.txt"});
}

}  // namespace
}  // namespace vaxo
