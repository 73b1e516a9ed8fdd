// The stored keep-awake preference and the two page commands.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "keep_awake_fakes.hpp"
#include "fixtures/file_contents.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/lifecycle/keep_awake.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::put_file;
using namespace std::chrono_literals;
using keep_awake_fakes::LogCapture;

// Names in the folder other than the given ones (leftover temporary files).
std::vector<std::string> entries(const fs::path& dir) {
  // Lists all names found, the preference file included, so callers compare against the full
  // expected content and a stray temporary file shows up as an extra entry. The folder must exist,
  // as the iterator throws otherwise. Sorting is needed because directory order is unspecified.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Trailing spaces are legal JSON whitespace, so only the file's size changes, not its meaning.
// `size` must be at least `json.size()`, or the unsigned subtraction wraps. The 17-byte `off` text
// gets 239 spaces to reach 256 bytes and 240 to reach 257.
std::string padded(const std::string& json, std::size_t size) { return json + std::string(size - json.size(), ' '); }

// Whatever can't be used as a preference reads as true, the default. A case expecting false
// therefore proves that the file was really read, while one expecting true with `off` as its
// content proves that the file was turned down.
TEST(KeepAwakePreference, ReadsOnlyASmallRegularFileWithABooleanAndLeavesItInPlace) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> make;  // prepares the folder
    bool expected;
  };
  const std::string off = R"({"enabled":false})";
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, true},
      {"enabled false", [&](const fs::path& d) { put_file(d / "keep-awake.json", off); }, false},
      {"enabled true", [](const fs::path& d) { put_file(d / "keep-awake.json", R"({"enabled":true})"); }, true},
      {"a further key is ignored",
       [](const fs::path& d) { put_file(d / "keep-awake.json", R"({"enabled":false,"x":1})"); }, false},
      {"the JSON text false", [](const fs::path& d) { put_file(d / "keep-awake.json", "false"); }, true},
      {"an empty object", [](const fs::path& d) { put_file(d / "keep-awake.json", "{}"); }, true},
      {"enabled as a string", [](const fs::path& d) { put_file(d / "keep-awake.json", R"({"enabled":"false"})"); },
       true},
      {"enabled null", [](const fs::path& d) { put_file(d / "keep-awake.json", R"({"enabled":null})"); }, true},
      {"not JSON", [](const fs::path& d) { put_file(d / "keep-awake.json", R"({"enabled":false)"); }, true},
      {"empty file", [](const fs::path& d) { put_file(d / "keep-awake.json", ""); }, true},
      {"exactly 256 bytes", [&](const fs::path& d) { put_file(d / "keep-awake.json", padded(off, 256)); }, false},
      {"257 bytes", [&](const fs::path& d) { put_file(d / "keep-awake.json", padded(off, 257)); }, true},
      {"a link to a valid file",
       [&](const fs::path& d) {
         // The link's target holds a valid "off", so following the link would give false; the
         // expected true shows that it is not followed.
         put_file(d / "elsewhere.json", off);
         fs::create_symlink(d / "elsewhere.json", d / "keep-awake.json");
       },
       true},
      {"a folder", [](const fs::path& d) { fs::create_directory(d / "keep-awake.json"); }, true},
      // Must not hang waiting for a writer.
      {"a FIFO", [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "keep-awake.json").c_str(), 0600), 0); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir.path());
    const fs::path file = dir.path() / "keep-awake.json";
    // `symlink_status` looks at the entry itself, so the link case is seen as a link and not as
    // its target. For a missing file it reports "not found" instead of throwing.
    const bool existed = fs::exists(fs::symlink_status(file));
    const auto type_before = fs::symlink_status(file).type();
    // Contents are read for regular files only: opening the FIFO here would block with no writer,
    // and a folder has no bytes to compare.
    const std::string bytes_before = fs::is_regular_file(fs::symlink_status(file)) ? file_bytes(file) : "";

    EXPECT_EQ(read_keep_awake_preference(dir.path()), c.expected);

    // Never deleted or rewritten by reading.
    EXPECT_EQ(fs::exists(fs::symlink_status(file)), existed);
    EXPECT_EQ(fs::symlink_status(file).type(), type_before);
    if (type_before == fs::file_type::regular) {
      EXPECT_EQ(file_bytes(file), bytes_before);
    }
  }
  // With no data folder at all the default applies as well.
  EXPECT_TRUE(read_keep_awake_preference(std::nullopt));
}

// A KeepAwake whose worker end stays with the test, to see what it was told.
class KeepAwakeCommands : public ::testing::Test {
 protected:
  // Builds both ends from one channel and replaces those of an earlier call, so a test can call it
  // once per case and start with an empty queue and a new `KeepAwake`.
  void make(std::optional<fs::path> data_dir) {
    auto channel = make_keep_awake_channel();
    receiver_.emplace(std::move(channel.second));
    keep_awake_ = std::make_unique<KeepAwake>(std::move(channel.first), std::move(data_dir));
  }
  // Every message the worker was sent so far, as names.
  std::vector<std::string> sent() {
    // Reading takes the messages off the queue, so a second call returns only what was sent since
    // the first. `make` must have run, and `receiver_` must not have been reset.
    std::vector<std::string> names;
    SteadyMonotonicClock clock;
    for (;;) {
      std::optional<KeepAwakeRequest> r;
      // The deadline is the current time, so an empty queue ends the loop instead of blocking the
      // test. Any status other than `Message` ends it too.
      if (receiver_->receive(clock.now(), clock, r) != KeepAwakeReceiver::Status::Message) return names;
      std::visit(
          [&](auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, KeepAwakeRequest::SetEnabled>) {
              names.push_back(m.value ? "SetEnabled(true)" : "SetEnabled(false)");
            } else if constexpr (std::is_same_v<M, KeepAwakeRequest::ActivityStarted>) {
              names.push_back("ActivityStarted");
            } else if constexpr (std::is_same_v<M, KeepAwakeRequest::ActivityEnded>) {
              names.push_back("ActivityEnded");
            } else if constexpr (std::is_same_v<M, KeepAwakeRequest::ActivityPing>) {
              names.push_back("ActivityPing");
            } else {
              // Catches whatever alternative is not named above, so a newly added request type
              // would also be listed as "Shutdown" until it gets its own branch.
              names.push_back("Shutdown");
            }
          },
          r->value);
    }
  }

  // Declared first and so destroyed last: the log capture stays installed while the channel ends
  // and the folder are torn down.
  LogCapture logs_;
  TempDir dir_;
  std::optional<KeepAwakeReceiver> receiver_;
  std::unique_ptr<KeepAwake> keep_awake_;
};

TEST_F(KeepAwakeCommands, SavesAppliesAndAnswersTheFlagInEffect) {
  // Three levels that don't exist yet, so the save has to create the whole path.
  const fs::path data = dir_.path() / "not" / "yet" / "there";
  make(data);

  Result<bool> off = set_keep_awake_enabled(true, *keep_awake_, false);
  ASSERT_TRUE(off.ok()) << off.error();
  EXPECT_FALSE(*off);
  EXPECT_FALSE(*get_keep_awake_enabled(true, *keep_awake_));
  // Compares exact bytes: a trailing newline or different spacing in the saved file would fail
  // here.
  EXPECT_EQ(file_bytes(data / "keep-awake.json"), R"({"enabled":false})");
  EXPECT_FALSE(read_keep_awake_preference(data));

  Result<bool> on = set_keep_awake_enabled(true, *keep_awake_, true);
  ASSERT_TRUE(on.ok()) << on.error();
  EXPECT_TRUE(*on);
  EXPECT_EQ(file_bytes(data / "keep-awake.json"), R"({"enabled":true})");

  // Drained once after both changes, so this checks the order of the messages as well as one
  // message per change.
  EXPECT_EQ(sent(), (std::vector<std::string>{"SetEnabled(false)", "SetEnabled(true)"}));
  EXPECT_EQ(logs_.lines(), (std::vector<std::string>{"INFO Desktop keep-awake turned off",
                                                     "INFO Desktop keep-awake turned on"}));
  EXPECT_EQ(entries(data), std::vector<std::string>{"keep-awake.json"});
}

TEST_F(KeepAwakeCommands, APageFailingThePageCheckChangesNothing) {
  make(dir_.path());
  // The file says true and the rejected request asks for false, so a write that slipped through
  // would change the bytes checked below.
  put_file(dir_.path() / "keep-awake.json", R"({"enabled":true})");

  Result<bool> set = set_keep_awake_enabled(false, *keep_awake_, false);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), "Keep awake is unavailable for this page");
  Result<bool> get = get_keep_awake_enabled(false, *keep_awake_);
  ASSERT_FALSE(get.ok());
  EXPECT_EQ(get.error(), "Keep awake is unavailable for this page");

  EXPECT_EQ(file_bytes(dir_.path() / "keep-awake.json"), R"({"enabled":true})");
  EXPECT_EQ(entries(dir_.path()), std::vector<std::string>{"keep-awake.json"});
  EXPECT_TRUE(keep_awake_->enabled.load());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(KeepAwakeCommands, ASaveFailureKeepsThePreferenceInEffect) {
  struct Case {
    const char* name;
    std::function<std::optional<fs::path>(const fs::path& tmp)> data_dir;
    const char* code;
  };
  const Case cases[] = {
      {"no application-data folder", [](const fs::path&) { return std::optional<fs::path>(); }, "unavailable"},
      {"a folder where the preference goes",
       [](const fs::path& tmp) {
         // Creates a folder under the preference's own file name, which a regular file cannot
         // replace.
         fs::create_directories(tmp / "data" / "keep-awake.json");
         return std::optional<fs::path>(tmp / "data");
       },
       "save_failed"},
      {"the folder cannot be created (a file in its way)",
       [](const fs::path& tmp) {
         // A path running through a regular file cannot be created whatever the user's
         // permissions, so this case also fails when the tests run as root.
         put_file(tmp / "blocker", "x");
         return std::optional<fs::path>(tmp / "blocker" / "data");
       },
       "save_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    std::optional<fs::path> data = c.data_dir(tmp.path());
    make(data);
    // Puts the flag in a known state first. Anything this sends is drained next, so the later
    // check for an empty queue concerns the failed save alone.
    apply_keep_awake_enabled(*keep_awake_, true);
    (void)sent();
    // The capture is shared by all cases and keeps growing, hence a count relative to this point.
    const std::size_t logged_before = logs_.lines().size();

    Result<bool> r = set_keep_awake_enabled(true, *keep_awake_, false);
    ASSERT_FALSE(r.ok());
    // The page gets the same text for every cause; the code telling them apart appears only in the
    // log.
    EXPECT_EQ(r.error(), "Could not save this setting. Try again.");
    EXPECT_TRUE(keep_awake_->enabled.load());
    EXPECT_TRUE(*get_keep_awake_enabled(true, *keep_awake_));
    EXPECT_TRUE(sent().empty()) << "the worker was told";
    const auto lines = logs_.lines();
    ASSERT_EQ(lines.size(), logged_before + 1);
    EXPECT_EQ(lines.back(), std::string("WARN Desktop keep-awake setting not saved (") + c.code + ")");
    // Holds only for the second case: the first has no folder, and the third's path lies below a
    // file.
    if (data && fs::is_directory(*data)) {
      // No temporary file left behind, and the folder in the way is still a folder.
      EXPECT_EQ(entries(*data), std::vector<std::string>{"keep-awake.json"});
      EXPECT_TRUE(fs::is_directory(*data / "keep-awake.json"));
    }
  }
}

TEST_F(KeepAwakeCommands, ActivitySinkSendsOneRequestPerReportAndIgnoresAGoneWorker) {
  make(dir_.path());
  AgentActivitySink sink = keep_awake_activity_sink(*keep_awake_);
  sink(AgentActivity::Started);
  sink(AgentActivity::Ping);
  sink(AgentActivity::Ended);
  EXPECT_EQ(sent(), (std::vector<std::string>{"ActivityStarted", "ActivityPing", "ActivityEnded"}));

  // Destroying the receiving end stands for a worker that has gone away; `sink` was obtained
  // before that and is used again after it.
  receiver_.reset();
  sink(AgentActivity::Ping);  // no throw, no block
  apply_keep_awake_enabled(*keep_awake_, false);
  // The flag lives in `KeepAwake`, so it changes even when nobody receives the request.
  EXPECT_FALSE(keep_awake_->enabled.load());
}

}  // namespace
}  // namespace vaxo
