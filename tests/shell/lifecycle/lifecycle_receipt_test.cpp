/*
 * Checks what a launch concludes from the receipt the launch before it left in a folder, and what
 * then remains on disk. One test feeds hand-written receipts, well-formed and malformed, to the
 * reader. The next runs three launches against the same folder, each reading its predecessor's
 * receipt before writing its own, so their order matters. The last puts obstacles in the way of
 * writing. The tests share no folder, so no receipt leaks from one into another.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixtures/file_contents.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/lifecycle/lifecycle_diagnostics.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::put_file;

// 32 lower-case hexadecimal digits, the accepted form; the rejected ids below each break one part
// of it.
const std::string kId = "0123456789abcdef0123456789abcdef";

// Adds the braces around raw text. Plain strings can hold a repeated key or a number written as
// 1.0, which a JSON builder would not keep.
std::string receipt(const std::string& body) { return "{" + body + "}"; }

// `None` means there was no receipt, `Unknown` that something was there but could not be accepted.
// The oversized case is a valid receipt followed by spaces, which are tolerated in small number,
// so its length alone gets it refused.
TEST(LaunchReceipt, PreviousExitAndDeletion) {
  using PE = PreviousExit;
  using WT = WebProcessTermination;
  // All keys but the version, so that a case can vary one thing. A clean exit goes with a crashed
  // web process to show that the two are reported independently.
  const std::string valid_tail = "\"launchId\":\"" + kId + "\",\"cleanExit\":true,\"webProcessTermination\":\"crashed\"";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;  // the receipt's path
    PreviousLaunch expected;
    // Whether anything is still at the receipt's path after the read. Refused files are removed as
    // well; of these cases just the folder stays.
    bool file_remains;
  } cases[] = {
      {"none", [](const fs::path&) {}, {PE::None, WT::None}, false},
      {"clean", [&](const fs::path& p) { put_file(p, receipt("\"version\":1," + valid_tail)); }, {PE::Clean, WT::Crashed}, false},
      {"unclean",
       [&](const fs::path& p) {
         // Ends in a space and a newline, which are accepted after the closing brace; the
         // "trailing garbage" case shows that other text is not.
         put_file(p, receipt("\"version\":1,\"launchId\":\"" + kId +
                             "\",\"cleanExit\":false,\"webProcessTermination\":\"none\"") + " \n");
       },
       {PE::Unclean, WT::None}, false},
      {"oversized",
       [&](const fs::path& p) { put_file(p, receipt("\"version\":1," + valid_tail) + std::string(257, ' ')); },
       {PE::Unknown, WT::Unknown}, false},
      {"extra key", [&](const fs::path& p) { put_file(p, receipt("\"version\":1," + valid_tail + ",\"x\":1")); },
       {PE::Unknown, WT::Unknown}, false},
      {"duplicate key",
       [&](const fs::path& p) { put_file(p, receipt("\"version\":1,\"version\":1," + valid_tail)); },
       {PE::Unknown, WT::Unknown}, false},
      {"missing key", [&](const fs::path& p) { put_file(p, receipt("\"version\":1,\"launchId\":\"" + kId + "\"")); },
       {PE::Unknown, WT::Unknown}, false},
      {"version 2", [&](const fs::path& p) { put_file(p, receipt("\"version\":2," + valid_tail)); },
       {PE::Unknown, WT::Unknown}, false},
      {"version 256", [&](const fs::path& p) { put_file(p, receipt("\"version\":256," + valid_tail)); },
       {PE::Unknown, WT::Unknown}, false},
      {"version 1.0", [&](const fs::path& p) { put_file(p, receipt("\"version\":1.0," + valid_tail)); },
       {PE::Unknown, WT::Unknown}, false},
      {"upper-case id",
       [&](const fs::path& p) {
         put_file(p, receipt("\"version\":1,\"launchId\":\"0123456789ABCDEF0123456789abcdef\",\"cleanExit\":true,"
                             "\"webProcessTermination\":\"none\""));
       },
       {PE::Unknown, WT::Unknown}, false},
      {"31 characters",
       [&](const fs::path& p) {
         // Dropping the first digit leaves 31 valid ones, so the length is the one thing wrong.
         put_file(p, receipt("\"version\":1,\"launchId\":\"" + kId.substr(1) +
                             "\",\"cleanExit\":true,\"webProcessTermination\":\"none\""));
       },
       {PE::Unknown, WT::Unknown}, false},
      {"unknown termination",
       [&](const fs::path& p) {
         // One unrecognised value makes the whole receipt unknown, the valid `cleanExit` included.
         put_file(p, receipt("\"version\":1,\"launchId\":\"" + kId +
                             "\",\"cleanExit\":true,\"webProcessTermination\":\"oom\""));
       },
       {PE::Unknown, WT::Unknown}, false},
      {"trailing garbage", [&](const fs::path& p) { put_file(p, receipt("\"version\":1," + valid_tail) + "x"); },
       {PE::Unknown, WT::Unknown}, false},
      {"after a NUL byte",
       [&](const fs::path& p) { put_file(p, receipt("\"version\":1," + valid_tail) + std::string("\0x", 2)); },
       {PE::Unknown, WT::Unknown}, false},
      {"folder", [](const fs::path& p) { fs::create_directory(p); }, {PE::Unknown, WT::Unknown}, true},
      {"symlink",
       [&](const fs::path& p) {
         // The target is a valid receipt, so `Unknown` shows that the link was not followed.
         put_file(p.parent_path() / "target.json", receipt("\"version\":1," + valid_tail));
         fs::create_symlink("target.json", p);
       },
       {PE::Unknown, WT::Unknown}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::path path = dir.path() / kReceiptFileName;
    c.prepare(path);
    EXPECT_EQ(read_and_retire_previous_receipt(dir.path()), c.expected);
    // `symlink_status` looks at the entry itself, so a link left behind would count even if its
    // target were gone.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.file_remains);
    if (std::string(c.name) == "symlink") {
      EXPECT_TRUE(fs::exists(dir.path() / "target.json"));  // the link goes, never its target
    }
  }
  // Without a folder nothing can be said about the last launch, which is `Unknown` and not `None`.
  EXPECT_EQ(read_and_retire_previous_receipt(std::nullopt), (PreviousLaunch{PE::Unknown, WT::Unknown}));
}

TEST(LaunchReceipt, LaunchesInARow) {
  TempDir dir;
  auto first = create_lifecycle_diagnostics(dir.path());
  EXPECT_EQ(first->previous_exit, PreviousExit::None);
  EXPECT_EQ(first->launch_id.size(), 32u);
  // Compared byte for byte. The receipt says `cleanExit` false from the start, so a launch that
  // dies without another write is already recorded as unclean.
  EXPECT_EQ(file_bytes(dir.path() / kReceiptFileName),
            "{\"version\":1,\"launchId\":\"" + first->launch_id +
                "\",\"cleanExit\":false,\"webProcessTermination\":\"none\"}");
  // Rewrites the first launch's receipt; the second launch must run after this to see `Clean`.
  record_clean_exit(*first);

  auto second = create_lifecycle_diagnostics(dir.path());
  EXPECT_EQ(second->previous_exit, PreviousExit::Clean);
  EXPECT_NE(second->launch_id, first->launch_id);
  // The second launch is killed: no clean exit is recorded.
  auto third = create_lifecycle_diagnostics(dir.path());
  // The third launch reads what the second wrote, not the clean receipt of the first.
  EXPECT_EQ(third->previous_exit, PreviousExit::Unclean);
  EXPECT_EQ(third->previous_web_process_termination, WebProcessTermination::None);
}

TEST(LaunchReceipt, FailedWritesAreReportedAndTheNextLaunchSeesUnknownOrUnclean) {
  TempDir dir;
  // A folder at the receipt's path can be neither read as a receipt nor replaced by one, which
  // makes both directions fail at once.
  fs::create_directory(dir.path() / kReceiptFileName);
  auto launch = create_lifecycle_diagnostics(dir.path());
  EXPECT_EQ(launch->previous_exit, PreviousExit::Unknown);
  EXPECT_FALSE(write_lifecycle_receipt(*launch, true, WebProcessTermination::None));
  // Nothing but the folder is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

  // Default-constructed diagnostics name no folder, so the write reports false.
  LifecycleDiagnostics no_folder;
  EXPECT_FALSE(write_lifecycle_receipt(no_folder, true, WebProcessTermination::None));
}

}  // namespace
}  // namespace vaxo
