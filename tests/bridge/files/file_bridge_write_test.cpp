// Write and append: the project-folder rules, confinement through links, the
// target kinds that are refused, and the update gate. The confinement cases run
// twice: resolved by the kernel (openat2) and by the component walk used where
// a sandbox refuses openat2.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "bridge/update_gate.hpp"
#include "fixtures/file_bridge_fixture.hpp"
#include "platform/beneath.hpp"

namespace vaxo {
namespace {

using namespace testing_files;

// A successful write reports nothing about where the bytes went, so the tests have to look at the
// disk as well.
constexpr const char* kOk = R"({"ok":true})";

// Runs one write or append through the bridge. A null root leaves allowedRoot out of the operation
// altogether, which is how the unconfined cases are made. The default content "x" is what the
// tables later expect to find on disk.
Result<Json> write_op(const std::string& path, const Json& root, const std::string& content = "x",
                      const char* type = "file_write") {
  Json operation = {{"type", type}, {"path", path}, {"content", content}};
  if (!root.is_null()) operation["allowedRoot"] = root;
  return run(operation);
}

// Every test gets a fresh tree with a project folder and a sibling folder outside it. The
// parameter selects how paths are resolved, and both ways must give the same answers down to the
// error texts.
class FileBridgeWrite : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // This comes before any write, so that all of the test's writes are resolved in the chosen
    // way.
    beneath::force_component_walk_for_test(GetParam());
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    put_file(root_ / "file.txt", "keep");
    put_file(root_ / "sub" / "target.txt", "keep");
    put_file(outside_ / "secret.txt", "keep");
  }
  void TearDown() override {
    // The switch is not part of the fixture, so without this reset the component walk would stay
    // forced for tests that run afterwards.
    beneath::force_component_walk_for_test(false);
    // Checked after every test, so any path through a write, successful or refused, that kept its
    // slot in the gate is caught.
    EXPECT_EQ(desktop_update_gate().snapshot().active_operations, 0u);
  }
  // Joins as plain text on purpose. Doubled slashes and dot components reach the bridge untouched,
  // and "ject/a.txt" turns proj into project/a.txt, which a path join could not express.
  std::string in_root(const std::string& rest) const { return root_.string() + rest; }

  TempDir dir_;
  // Both folders are initialized from dir_, so dir_ has to stay declared before them.
  const fs::path root_ = dir_.path() / "proj";
  const fs::path outside_ = dir_.path() / "outside";
};

INSTANTIATE_TEST_SUITE_P(Resolution, FileBridgeWrite, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

// Confinement is first judged on the text of the path. Doubled slashes, "." components and a
// trailing slash are harmless, but a ".." is refused even in /sub/../x.txt, which would end up
// inside the project. The root itself is no valid target, and letter case counts. The cases run in
// order on one tree, so later ones see the files of earlier ones.
TEST_P(FileBridgeWrite, ProjectFolderRules) {
  const std::string root = root_.string();
  const std::string outside_text = "error: Path is outside the allowed project folder: ";
  struct Case {
    Json allowed_root;
    std::string path;
    std::string answer;           // an answer, or an error ("%" stands for the path)
    std::string written = "";     // relative to the temporary folder, when the write lands
  } cases[] = {
      {root, in_root("/src/deeper/a.txt"), kOk, "proj/src/deeper/a.txt"},
      {root, in_root("//src/./b.txt"), kOk, "proj/src/b.txt"},
      {root + "/", in_root("/c.txt"), kOk, "proj/c.txt"},
      {root + "/./", in_root("/d.txt/"), kOk, "proj/d.txt"},
      {root, root, outside_text + "%"},
      {root, root + "/", outside_text + "%"},
      {root, in_root("/../x.txt"), outside_text + "%"},
      {root, in_root("/sub/../x.txt"), outside_text + "%"},
      {root, in_root("ject/a.txt"), outside_text + "%"},  // a text prefix is not a folder prefix
      {root, (dir_.path() / "Proj" / "a.txt").string(), outside_text + "%"},
      {root, (outside_ / "a.txt").string(), outside_text + "%"},
      {root, "src/a.txt", "error: Desktop project file mutations require absolute paths"},
      {"proj", in_root("/a.txt"), "error: Desktop project file mutations require absolute paths"},
      {" " + root, in_root("/a.txt"), "error: Desktop project file mutations require absolute paths"},
      // White space only (Unicode's too) is no project folder at all: the path is used as given.
      {"   ", (outside_ / "free.txt").string(), kOk, "outside/free.txt"},
      {"\t\xE3\x80\x80", (outside_ / "free2.txt").string(), kOk, "outside/free2.txt"},
      {nullptr, (outside_ / "new" / "free3.txt").string(), kOk, "outside/new/free3.txt"},
      {in_root("/missing"), in_root("/missing/a.txt"),
       fmt::format("error: Allowed root error: could not open project folder '{}': No such file or directory (os error 2)",
                   in_root("/missing"))},
      {in_root("/file.txt"), in_root("/file.txt/a.txt"),
       fmt::format("error: Allowed root error: could not open project folder '{}': Not a directory (os error 20)",
                   in_root("/file.txt"))},
      {root, in_root("/file.txt/a.txt"), "error: Mkdir error: Not a directory (os error 20)"},
      {root, in_root("/sub"), "error: Open error: Is a directory (os error 21)"},
      {root, in_root("/a") + std::string(1, '\0') + ".txt", "error: Open error: path contains a NUL byte"},
      {nullptr, (outside_ / "n").string() + std::string(1, '\0') + "/a.txt", "error: Open error: path contains a NUL byte"},
      {root + std::string(1, '\0'), root + std::string(1, '\0') + "/a.txt",
       fmt::format("error: Allowed root error: could not open project folder '{}': path contains a NUL byte",
                   root + std::string(1, '\0'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " beneath " + c.allowed_root.dump());
    std::string expected = c.answer;
    // Only the first "%" is replaced, so a template can hold one path; answers without the mark
    // are compared as they stand.
    if (auto at = expected.find('%'); at != std::string::npos) expected.replace(at, 1, c.path);
    EXPECT_EQ(outcome(write_op(c.path, c.allowed_root)), expected);
    // An empty string marks a case that lands nowhere. For the others the file is looked up by its
    // tidy name: /src/./b.txt after a doubled slash must be found as proj/src/b.txt.
    if (!c.written.empty()) {
      EXPECT_EQ(file_bytes(dir_.path() / c.written), "x");
    }
  }
  // Refusals created nothing.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  // This is where /../x.txt would have landed, one level above the project.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "a.txt"));
  // The path with the NUL byte has this folder as the part before the NUL. Its presence would mean
  // that a name was cut short at the NUL and created.
  EXPECT_FALSE(fs::exists(outside_ / "n"));
  // This file served as a parent folder and as a project root in the table, and both uses must
  // leave it untouched.
  EXPECT_EQ(file_bytes(root_ / "file.txt"), "keep");
}

// The error tells where the link was met. A link among the parent folders fails while those
// folders are being opened or created, hence the Mkdir text; a link in the last place fails at the
// open of the file itself.
TEST_P(FileBridgeWrite, LinksLeadingOutsideAreRefused) {
  const std::string root = root_.string();
  fs::create_directory_symlink(outside_, root_ / "abs_out");
  fs::create_directory_symlink("../outside", root_ / "rel_out");
  // Two levels up from proj/sub is the temporary folder, so the request continues through it into
  // outside.
  fs::create_directory_symlink("../..", root_ / "sub" / "up_two");
  fs::create_directory_symlink(root_ / "sub", root_ / "abs_in");  // absolute targets are refused even inside
  fs::create_symlink(outside_ / "secret.txt", root_ / "secret_link");
  fs::create_symlink("sub/target.txt", root_ / "inner_file_link");
  // The target does not exist. An open that followed the link while creating would make the file
  // outside the project, which is checked at the end.
  fs::create_symlink("../outside/created.txt", root_ / "dangling_out");
  const std::string escaped = "error: Mkdir error: a path led outside of the filesystem";
  const std::string link_last = "error: Open error: Too many levels of symbolic links (os error 40)";
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {in_root("/abs_out/x.txt"), escaped},
      {in_root("/abs_out/new/x.txt"), escaped},
      {in_root("/rel_out/x.txt"), escaped},
      {in_root("/sub/up_two/outside/x.txt"), escaped},
      {in_root("/abs_in/x.txt"), escaped},
      // The last component is never followed, wherever the link points.
      {in_root("/secret_link"), link_last},
      {in_root("/inner_file_link"), link_last},
      {in_root("/dangling_out"), link_last},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(write_op(c.path, root)), c.answer);
    // Append must give the same answer, since it is a second way to open the target and could miss
    // a rule that write keeps.
    EXPECT_EQ(outcome(write_op(c.path, root, "x", "file_append")), c.answer);
  }
  EXPECT_EQ(file_bytes(outside_ / "secret.txt"), "keep");
  EXPECT_EQ(file_bytes(root_ / "sub" / "target.txt"), "keep");
  // Three of the links, abs_out, rel_out and up_two, would all have delivered x.txt here.
  EXPECT_FALSE(fs::exists(outside_ / "x.txt"));
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_FALSE(fs::exists(outside_ / "created.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "x.txt"));
  // The landing place of abs_in: inside the project, yet still refused because the link's target
  // is absolute.
  EXPECT_FALSE(fs::exists(root_ / "sub" / "x.txt"));
}

// The text rule against ".." applies to the requested path, not to link targets. A relative link
// may climb as long as no step rises above the project folder.
TEST_P(FileBridgeWrite, LinksStayingInsideAreFollowed) {
  const std::string root = root_.string();
  fs::create_directory_symlink("sub", root_ / "in_link");
  fs::create_directory_symlink("..", root_ / "sub" / "back");
  // Read from proj/sub, this climbs to proj and comes back twice, ending in proj/sub again without
  // leaving the project.
  fs::create_directory_symlink("../sub/../sub", root_ / "sub" / "around");
  EXPECT_EQ(outcome(write_op(in_root("/in_link/y.txt"), root, "y")), kOk);
  EXPECT_EQ(outcome(write_op(in_root("/sub/back/z.txt"), root, "z")), kOk);
  // The missing folder "new" is created behind the link, so following links has to work while
  // making folders too.
  EXPECT_EQ(outcome(write_op(in_root("/sub/around/new/w.txt"), root, "w")), kOk);
  EXPECT_EQ(file_bytes(root_ / "sub" / "y.txt"), "y");
  EXPECT_EQ(file_bytes(root_ / "z.txt"), "z");
  EXPECT_EQ(file_bytes(root_ / "sub" / "new" / "w.txt"), "w");
}

TEST_P(FileBridgeWrite, EmptyContentTruncatesOrCreatesAndAppendAddsAtTheEnd) {
  // With and without a project folder, the target is the same file, so both kinds of open are held
  // to one behaviour.
  for (const Json& root : {Json(root_.string()), Json(nullptr)}) {
    SCOPED_TRACE(root.dump());
    const fs::path target = root_ / "t.txt";
    // Restores known content, since the previous round left the file holding "new".
    put_file(target, "old");
    EXPECT_EQ(outcome(write_op(target.string(), root, "")), kOk);
    EXPECT_EQ(file_bytes(target), "");
    // With the file gone, the append of nothing has to create it rather than merely succeed.
    fs::remove(target);
    EXPECT_EQ(outcome(write_op(target.string(), root, "", "file_append")), kOk);
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(file_bytes(target), "");
    EXPECT_EQ(outcome(write_op(target.string(), root, "ab", "file_append")), kOk);
    EXPECT_EQ(outcome(write_op(target.string(), root, "", "file_append")), kOk);
    EXPECT_EQ(outcome(write_op(target.string(), root, "cd", "file_append")), kOk);
    EXPECT_EQ(file_bytes(target), "abcd");
    // Four bytes are replaced by three; without truncation the file would read "newd".
    EXPECT_EQ(outcome(write_op(target.string(), root, "new")), kOk);
    EXPECT_EQ(file_bytes(target), "new");
  }
}

// Runs a write on another thread; one that blocks is released by `unblock`.
std::string write_with_deadline(const std::string& path, const Json& root, const std::function<void()>& unblock) {
  // The lambda borrows the parameters by reference. That holds because both ways out call get,
  // which waits for the thread to finish before the function returns.
  auto pending = std::async(std::launch::async, [&] { return outcome(write_op(path, root)); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Must really release the writer, because the get that follows waits without a limit.
    unblock();
    // The prefix makes the comparison in the caller fail even if the released write then gives the
    // expected answer.
    return "blocked: " + pending.get();
  }
  return pending.get();
}

TEST_P(FileBridgeWrite, OnlyRegularFilesAreWritten) {
  const std::string fifo = (root_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the read end gives a waiting writer the partner it needs. The non-blocking flag makes
  // this open return at once even if no writer is there.
  auto drain = [&] {
    int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  };
  // Each round needs the FIFO without a reader at its start, so the reader opened midway is closed
  // again before the next one.
  for (const Json& root : {Json(root_.string()), Json(nullptr)}) {
    SCOPED_TRACE(root.dump());
    // No reader: the open is refused at once instead of waiting for one.
    EXPECT_EQ(write_with_deadline(fifo, root, drain), "error: Open error: No such device or address (os error 6)");
    // A reader present: opened, then refused as not a regular file.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Without a reader the next write would fail at the open again, and the check of the file kind
    // would not be reached.
    ASSERT_GE(reader, 0);
    EXPECT_EQ(write_with_deadline(fifo, root, drain), "error: Open error: not a regular file");
    char byte;
    // Zero means end of file: the FIFO is empty and no writer holds it open. A write end left open
    // would give -1 on this non-blocking descriptor instead.
    EXPECT_EQ(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
    ::close(reader);
  }
  // The device opens without trouble, so only the check of the file kind can refuse it.
  EXPECT_EQ(outcome(write_op("/dev/null", nullptr)), "error: Open error: not a regular file");
  // Unconfined too, a link as the last component is not followed.
  fs::create_symlink(root_ / "file.txt", outside_ / "link");
  EXPECT_EQ(outcome(write_op((outside_ / "link").string(), nullptr)),
            "error: Open error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(file_bytes(root_ / "file.txt"), "keep");
}

TEST_P(FileBridgeWrite, RelativePathWithoutProjectFolderLandsInTheCurrentFolder) {
  // The relative paths below are resolved against this folder, so the object has to live until the
  // last of them.
  CurrentFolder here(dir_.path());
  EXPECT_EQ(outcome(write_op("rel/dir/r.txt", nullptr, "r")), kOk);
  EXPECT_EQ(file_bytes(dir_.path() / "rel" / "dir" / "r.txt"), "r");
  // The error differs from the confined case, where a regular file used as a folder gives "Not a
  // directory" (20). Without a project folder, creating the parent reports that the name exists
  // (17).
  EXPECT_EQ(outcome(write_op("proj/file.txt/x", nullptr)), "error: Mkdir error: File exists (os error 17)");
}

TEST_P(FileBridgeWrite, Base64IsCheckedBeforeTheGateAndNothingIsCreatedWhileInstalling) {
  const std::string root = root_.string();
  auto b64 = [&](const std::string& path, const std::string& content) {
    return outcome(run({{"type", "file_write"}, {"path", path}, {"content", content}, {"isBase64", true},
                        {"allowedRoot", root}}));
  };
  // Shows that a good Base64 write works before the install starts, so the later refusals come
  // from the gate. "AP8=" decodes to the bytes 00 and FF.
  ASSERT_EQ(b64(in_root("/bin.dat"), "AP8="), kOk);
  // The explicit length is needed, as the first byte is a NUL and would otherwise end the string.
  EXPECT_EQ(file_bytes(root_ / "bin.dat"), std::string("\x00\xFF", 2));
  EXPECT_EQ(b64(in_root("/empty.dat"), ""), kOk);
  EXPECT_EQ(file_bytes(root_ / "empty.dat"), "");

  // From here until the install is ended, the checks are EXPECTs. An ASSERT that failed in between
  // would return early and leave the gate installing for later tests.
  ASSERT_TRUE(desktop_update_gate().begin_update_install().ok());
  // Bad Base64 is refused on its own, without a slot: the admitted install does not answer it.
  for (const char* bad : {"_-8=", "AP8", "AP8=\n", "AP9="}) {
    SCOPED_TRACE(bad);
    // The four inputs break one rule each: the URL alphabet, missing padding, a trailing newline,
    // and leftover bits. In "AP9=" the 9 stands for 111101, whose last two bits belong to no byte
    // and must be zero; the 8 in "AP8=" is 111100.
    EXPECT_TRUE(b64(in_root("/new/b.dat"), bad).starts_with("error: Base64 decode error: "));
  }
  const std::string installing = std::string("error: ") + kUpdateInstalling;
  // The same target with good content now reaches the gate and gets its answer, which proves the
  // order of the two checks.
  EXPECT_EQ(b64(in_root("/new/b.dat"), "AP8="), installing);
  EXPECT_EQ(outcome(write_op(in_root("/new/w.txt"), root)), installing);
  EXPECT_EQ(outcome(write_op((outside_ / "new" / "w.txt").string(), nullptr, "x", "file_append")), installing);
  EXPECT_EQ(outcome(write_op(in_root("/file.txt"), nullptr)), installing);
  // The state is copied first and checked only after the install has ended, so the gate is free
  // again whatever the checks find.
  auto gate = desktop_update_gate().snapshot();
  desktop_update_gate().end_update_install();
  EXPECT_TRUE(gate.installing);
  EXPECT_EQ(gate.active_operations, 0u);
  // The parent folders would be made before the file, so their absence shows that the gate is
  // asked before anything is created.
  EXPECT_FALSE(fs::exists(root_ / "new"));
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_EQ(file_bytes(root_ / "file.txt"), "keep");
}

}  // namespace
}  // namespace vaxo
