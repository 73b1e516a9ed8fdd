// Saving through the save dialog on real folders: the proposed name, the
// update-gate slot around dialog and write, and a write that replaces the
// destination whole or leaves it as it was, with no temporary file behind.

#include "bridge/files/save_dialog.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bridge/update_gate.hpp"
#include "fixtures/local_files_fixture.hpp"

namespace vaxo {
namespace {

using namespace testing_local;

// Everything in `folder` except `keep`.
std::vector<std::string> others_in(const fs::path& folder, const std::string& keep) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
  }
  return names;
}

// A small tmpfs (root only); the test skips where mounting is not allowed.
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& at, const char* options) : at_(at) {
    fs::create_directory(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool remount_read_only() { return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A save dialog that records what it was asked and answers as scripted.
struct ScriptedSave {
  std::optional<Result<std::string>> answer;
  std::vector<std::string> proposed;
  std::uint64_t slots_while_open = 0;
  ChooseSaveTarget dialog() {
    return [this](const std::string& name) {
      proposed.push_back(name);
      slots_while_open = desktop_update_gate().snapshot().active_operations;
      return answer;
    };
  }
};

TEST(SaveDialog, ProposesTheFinalComponentOfTheGivenName) {
  struct Case {
    std::string filename;
    std::optional<std::string> proposed;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"reports/q1.pdf", "q1.pdf"},
      {"/abs/dir/x.txt", "x.txt"},
      {"dir/name/", "name"},
      {"dir/name/.", "name"},
      {"../up.txt", "up.txt"},
      {"with space é.txt", "with space é.txt"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
      {"bad\xFF.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(proposed_file_name(c.filename), c.proposed) << c.filename;
}

TEST(SaveDialog, Base64IsLimitedTo24MiBOfTextAndMustBeStandard) {
  std::string exact(kMaxSaveBase64, 'A');
  auto decoded = decode_save_base64(exact);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), kMaxSaveBase64 / 4 * 3);
  EXPECT_EQ(outcome(decode_save_base64(exact + "AAAA")), "error: Report is too large");
  EXPECT_EQ(outcome(decode_save_base64(std::string(kMaxSaveBase64 + 1, 'A'))), "error: Report is too large");
  for (const char* bad : {"aGVsbG8", "aGV sbG8=", "aGVsbG8_", "****"}) {
    EXPECT_EQ(outcome(decode_save_base64(bad)), "error: Invalid report encoding") << bad;
  }
  EXPECT_EQ(*decode_save_base64("+/8="), "\xFB\xFF");
}

TEST(SaveDialog, ReplacesAnExistingFileWholeAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::path target = dir.path() / "out.txt";
  put_file(target, std::string(100000, 'o'));
  ScriptedSave dialog;
  dialog.answer = target.string();
  EXPECT_EQ(outcome(save_with_dialog(dialog.dialog(), "nested/out.txt", "new")), "\"" + target.string() + "\"");
  EXPECT_EQ(dialog.proposed, std::vector<std::string>{"out.txt"});
  EXPECT_EQ(file_bytes(target), "new");
  EXPECT_TRUE(others_in(dir.path(), "out.txt").empty());
  EXPECT_EQ(dialog.slots_while_open, 1u);
  EXPECT_EQ(desktop_update_gate().snapshot().active_operations, 0u);
}

// Saves running together in one folder: neither takes the other's temporary
// file for a leftover, every save succeeds and only the saved files remain.
TEST(SaveDialog, SavesIntoOneFolderAtOnceAllSucceed) {
  TempDir dir;
  constexpr int kSavers = 3;
  constexpr int kRounds = 60;
  const std::string content(512 * 1024, 'x');
  std::atomic<int> ready{0};
  std::vector<std::vector<std::string>> failures(kSavers);
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    savers.emplace_back([&, i] {
      const std::string target = (dir.path() / ("out" + std::to_string(i) + ".bin")).string();
      ready.fetch_add(1);
      while (ready.load() < kSavers) std::this_thread::yield();
      for (int round = 0; round < kRounds; ++round) {
        Status saved = write_file_atomically(target, content);
        if (!saved) failures[i].push_back(saved.error());
      }
    });
  }
  for (auto& saver : savers) saver.join();
  for (int i = 0; i < kSavers; ++i) EXPECT_EQ(failures[i], std::vector<std::string>{}) << "saver " << i;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"out0.bin", "out1.bin", "out2.bin"}));
}

TEST(SaveDialog, CancelAndRefusalsWriteNothing) {
  TempDir dir;
  ScriptedSave dialog;
  // Cancelled: null; the slot was held while the dialog was open.
  EXPECT_EQ(outcome(save_with_dialog(dialog.dialog(), "a.txt", "x")), "null");
  EXPECT_EQ(dialog.slots_while_open, 1u);
  // No name to propose: refused before any dialog.
  EXPECT_EQ(outcome(save_with_dialog(dialog.dialog(), "", "x")), "error: Invalid filename");
  // The dialog's choice is not a local path.
  dialog.answer = err("Not a local file: sftp://host/a.txt");
  EXPECT_EQ(outcome(save_with_dialog(dialog.dialog(), "a.txt", "x")), "error: Not a local file: sftp://host/a.txt");
  // While an update installs, no dialog is shown.
  ASSERT_TRUE(desktop_update_gate().begin_update_install().ok());
  dialog.answer = (dir.path() / "a.txt").string();
  EXPECT_EQ(outcome(save_with_dialog(dialog.dialog(), "a.txt", "x")), std::string("error: ") + kUpdateInstalling);
  desktop_update_gate().end_update_install();
  EXPECT_EQ(dialog.proposed, (std::vector<std::string>{"a.txt", "a.txt"}));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_EQ(desktop_update_gate().snapshot().active_operations, 0u);
}

TEST(SaveDialog, AFailedWriteLeavesTheDestinationAsItWasAndNoTemporaryFile) {
  TempDir dir;
  // A folder in the destination's place: the rename fails after the write.
  fs::create_directories(dir.path() / "taken" / "inside");
  auto result = write_file_atomically((dir.path() / "taken").string(), "data");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(others_in(dir.path(), "taken"), std::vector<std::string>{});
  EXPECT_EQ(write_file_atomically("relative.txt", "x").error(), "Destination has no directory");
  EXPECT_FALSE(write_file_atomically((dir.path() / "missing" / "x.txt").string(), "x").ok());

  SmallTmpfs full(dir.path() / "full", "size=64k");
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  fs::path target = dir.path() / "full" / "doc.txt";
  put_file(target, "old");
  auto failed = write_file_atomically(target.string(), std::string(1 << 20, 'x'));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
  EXPECT_EQ(file_bytes(target), "old");
  EXPECT_EQ(others_in(target.parent_path(), "doc.txt"), std::vector<std::string>{});

  ASSERT_TRUE(full.remount_read_only());
  EXPECT_EQ(write_file_atomically(target.string(), "new").error(), "Read-only file system (os error 30)");
  EXPECT_EQ(file_bytes(target), "old");
  EXPECT_EQ(others_in(target.parent_path(), "doc.txt"), std::vector<std::string>{});
}

}  // namespace
}  // namespace vaxo
