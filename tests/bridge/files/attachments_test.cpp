// Generated text attachments in a real data folder: names that cannot leave
// the attachments folder, write/read/remove with their error texts, links
// planted in the folder, the update gate; and the Downloads folder's opening.

#include "bridge/files/attachments.hpp"

#include <gtest/gtest.h>

#include "bridge/files/downloads_folder.hpp"
#include "bridge/update_gate.hpp"
#include "framework/plugins/opener.hpp"
#include "fixtures/local_files_fixture.hpp"

namespace vaxo {
namespace {

using namespace testing_local;

// Each test gets a fresh TempDir that plays the application data folder. It is handed over as an
// optional because the functions under test must also answer for a data folder that could not be
// resolved.
class Attachments : public ::testing::Test {
 protected:
  // Spells out the folder name independently of the code under test, so a change of that name
  // there makes the path comparisons fail.
  fs::path root() const { return dir.path() / "generated-text-attachments"; }
  std::optional<fs::path> app_data() const { return dir.path(); }
  TempDir dir;
};

// The cases pin three rules together: dots at either end are dropped while inner ones stay
// ("..a..b.." gives "a..b"), a character outside the kept set becomes one '_' however many bytes
// it has, and a name with nothing left becomes the fallback. "../x" therefore ends as "_x", which
// can no longer climb to a parent.
TEST(AttachmentNames, KeepSafeAsciiAndMakeEveryOtherCharacterOneUnderscore) {
  struct Case {
    std::string text;
    const char* name;
  } cases[] = {
      {"../x", "_x"},
      {"...", "attachment"},
      {"", "attachment"},
      {"a b", "a_b"},
      {"r\xC3\xA9sum\xC3\xA9.txt", "r_sum_.txt"},
      {".hidden.", "hidden"},
      {"..a..b..", "a..b"},
      {"/etc/passwd", "_etc_passwd"},
      {"C:\\x:y", "C__x_y"},
      {std::string("a\0b\t\n", 5), "a_b__"},
      {"Keep-THIS_1.2", "Keep-THIS_1.2"},
      {"\xE6\x96\x87\xF0\x9F\x98\x80.txt", "__.txt"},  // a 3-byte and a 4-byte character
      // Bytes that are no character: one '_' for each run a decoder replaces.
      {"a\xFF\xFE" "b\xE2\x9C", "a__b_"},
  };
  // The text goes in as a std::string, so the case with a NUL inside keeps all five of its bytes:
  // a, NUL, b, tab and newline give "a_b__".
  for (const auto& c : cases) EXPECT_EQ(sanitize_attachment_name(c.text, "attachment"), c.name) << c.text;
}

// A file is addressed only by the sanitised pair: what differs only in
// replaced characters is one file, and nothing lands outside the folder.
TEST_F(Attachments, IdentifiersThatDifferOnlyInReplacedCharactersNameOneFile) {
  // All five pairs reduce to "a_b" and "n_o.txt". In the last, ".a:b." loses its outer dots and
  // the colon becomes '_', and "..n\\o.txt." does the same with its backslash.
  const std::pair<const char*, const char*> same[] = {
      {"a b", "n o.txt"}, {"a/b", "n/o.txt"}, {"a_b", "n_o.txt"}, {"a\xC3\xA9" "b", "n\xF0\x9F\x98\x80o.txt"},
      {".a:b.", "..n\\o.txt."},
  };
  for (const auto& [id, name] : same) {
    // The id doubles as the content, so the bytes found later tell which of the writes produced
    // them.
    ASSERT_TRUE(write_generated_text_attachment(app_data(), id, name, id).ok()) << id;
  }
  std::size_t files = 0;
  // Walks the whole data folder rather than root(), so a file that landed beside the attachments
  // folder would be counted as well.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(file_bytes(root() / "a_b" / "n_o.txt"), ".a:b.");  // the last write wins
  // Every spelling must read back the content of the last write, not its own.
  for (const auto& [id, name] : same) {
    EXPECT_EQ((*read_generated_text_attachment(app_data(), id, name))["content"], ".a:b.") << id;
  }
}

TEST_F(Attachments, PathsStayInTheAttachmentsFolder) {
  // Built with an explicit length, because a plain "\0" literal would convert to an empty string
  // and the NUL cases would test nothing.
  const std::string nul("\0", 1);
  struct Case {
    std::string id;
    std::string name;
    const char* relative;
  } cases[] = {
      {"../x", "a.txt", "_x/a.txt"},
      {"", "", "attachment/pasted_content.txt"},
      {"a b", "r\xC3\xA9sum\xC3\xA9.txt", "a_b/r_sum_.txt"},
      {"id", ".hidden.", "id/hidden"},
      {"..", "..", "attachment/pasted_content.txt"},
      {".", ".", "attachment/pasted_content.txt"},
      {"/", "/", "_/_"},
      {"/..", "../..", "_/_"},
      {nul, "a" + nul + "/../b", "_/a__.._b"},
  };
  for (const auto& c : cases) {
    // With true as the last argument the parent folder must exist once the call returns, which is
    // checked below before anything has been written.
    auto path = generated_attachment_path(app_data(), c.id, c.name, true);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, root() / c.relative);
    EXPECT_TRUE(fs::is_directory(path->parent_path()));
    // Puts a real file at each path, so the walk after the loop has something to judge. Cases that
    // share a path simply overwrite each other.
    ASSERT_TRUE(write_generated_text_attachment(app_data(), c.id, c.name, "x").ok()) << c.relative;
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.is_regular_file()) {
      // The grandparent must be root() exactly, so a file is always at <root>/<id>/<name>. This
      // catches a file that escaped and also one nested a level too deep.
      EXPECT_EQ(entry.path().parent_path().parent_path(), root()) << entry.path();
    }
  }
  // A name longer than the system allows fails, whichever part it is.
  const std::string long_name(256, 'a');
  // Linux file systems commonly allow 255 bytes in one name, so 256 is the first length refused.
  // As the id it already fails when the folder is made, as the file name only when the file is
  // written, and the prefix of the error tells the two apart.
  EXPECT_EQ(outcome(write_generated_text_attachment(app_data(), long_name, "a.txt", "x")),
            "error: Directory error: File name too long (os error 36)");
  EXPECT_EQ(outcome(write_generated_text_attachment(app_data(), "id", long_name, "x")),
            "error: Write error: File name too long (os error 36)");

  EXPECT_EQ(generated_attachment_path(std::nullopt, "a", "b", false).error(),
            "App data dir error: unknown application data folder");
  // A file where the data folder should be.
  put_file(dir.path() / "blocked", "");
  // The data folder is itself a regular file here, so no folder can be made beneath it.
  EXPECT_EQ(generated_attachment_path(dir.path() / "blocked", "a", "b", true).error(),
            "Directory error: Not a directory (os error 20)");
}

// Files kept under these names (by an earlier run) are read and removed, and
// a name stays as long as its characters, not its bytes.
TEST_F(Attachments, StoredFilesAreFoundAndRemovedByTheirNames) {
  std::string cjk;
  // Thirty characters of three bytes each: 90 bytes that must shrink to 30 underscores, not 90.
  for (int i = 0; i < 30; ++i) cjk += "\xE4\xB8\xAD";
  struct Case {
    std::string id;
    std::string name;
    std::string stored;
  } cases[] = {
      {"../x", "r\xC3\xA9sum\xC3\xA9.txt", "_x/r_sum_.txt"},
      {"...", ".hidden.", "attachment/hidden"},
      {cjk, cjk + ".txt", std::string(30, '_') + "/" + std::string(30, '_') + ".txt"},
      {std::string(128, '_'), std::string(128, '_') + ".txt",
       std::string(128, '_') + "/" + std::string(128, '_') + ".txt"},
  };
  for (const auto& c : cases) {
    // Places the file directly at the expected path, without the write function. Lookup is thus
    // checked against a fixed layout, and a change of the naming rule that write and read share
    // would still be noticed.
    put_file(root() / c.stored, "stored " + c.stored);
    auto read = read_generated_text_attachment(app_data(), c.id, c.name);
    ASSERT_TRUE(read.ok()) << c.stored << ": " << read.error();
    EXPECT_EQ((*read)["content"], "stored " + c.stored);
    // The answer names the stored path, not the name that was asked for.
    EXPECT_EQ((*read)["path"], (root() / c.stored).string());
    ASSERT_TRUE(remove_generated_text_attachment(app_data(), c.id, c.name).ok());
    EXPECT_FALSE(fs::exists(root() / c.stored)) << c.stored;
    // And the long ones are written too.
    ASSERT_TRUE(write_generated_text_attachment(app_data(), c.id, c.name, "new").ok()) << c.stored;
    EXPECT_EQ(file_bytes(root() / c.stored), "new");
  }
}

TEST_F(Attachments, WriteReadAndRemoveRoundTrip) {
  const std::string text = "pasted \xE2\x9C\x93 text\n";
  auto written = write_generated_text_attachment(app_data(), "chat 1", "notes.md", text);
  ASSERT_TRUE(written.ok()) << written.error();
  const std::string file = (root() / "chat_1" / "notes.md").string();
  // The answer is compared as text, which also fixes the order of its keys. It stops before the
  // value of lastModified, which differs from run to run. The size is in bytes: the check mark
  // counts as three, so the text has 16.
  const std::string head = "{\"path\":\"" + file + "\",\"name\":\"notes.md\",\"mediaType\":\"text/markdown\",\"size\":" +
                           std::to_string(text.size()) + ",\"lastModified\":";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(dump_json(*written).rfind(head, 0), 0u) << dump_json(*written);
  auto read = read_generated_text_attachment(app_data(), "chat 1", "notes.md");
  ASSERT_TRUE(read.ok()) << read.error();
  // A read gives the write's answer with its closing brace cut off and "content" added at the end.
  // That includes lastModified, so both calls must report the same time.
  EXPECT_EQ(dump_json(*read), dump_json(*written).substr(0, dump_json(*written).size() - 1) +
                                  ",\"content\":" + dump_json(Json(text)) + "}");
  // A second write replaces the content; an empty one leaves an empty file.
  ASSERT_TRUE(write_generated_text_attachment(app_data(), "chat 1", "notes.md", "").ok());
  EXPECT_EQ((*read_generated_text_attachment(app_data(), "chat 1", "notes.md"))["size"], 0);
  EXPECT_EQ((*read_generated_text_attachment(app_data(), "chat 1", "notes.md"))["content"], "");

  EXPECT_TRUE(remove_generated_text_attachment(app_data(), "chat 1", "notes.md").ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(root() / "chat_1"));  // the folder stays
  // Removing what is not there succeeds; reading it fails at the metadata.
  EXPECT_TRUE(remove_generated_text_attachment(app_data(), "chat 1", "notes.md").ok());
  // Here even the attachment's folder does not exist, and removing still succeeds.
  EXPECT_TRUE(remove_generated_text_attachment(app_data(), "never", "written").ok());
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "chat 1", "notes.md")),
            "error: Metadata error: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(read_generated_text_attachment(dir.path() / "fresh", "a", "b")),
            "error: Metadata error: No such file or directory (os error 2)");
}

TEST_F(Attachments, ContentThatIsNotUtf8FailsToRead) {
  // C3 opens a two-byte character but 28 cannot continue it. The three bytes of "ok " come first,
  // hence offset 3.
  put_file(root() / "id" / "bad.txt", "ok \xC3\x28 then");
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "id", "bad.txt")),
            "error: Read error: stream did not contain valid UTF-8 (invalid byte at offset 3)");
  // A folder in the file's place is told apart from a missing file by its own error text.
  fs::create_directories(root() / "id" / "folder.txt");
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "id", "folder.txt")),
            "error: Selected path is not a file");
}

TEST_F(Attachments, LinksPlantedInTheFolderAreNeverFollowedOutOfIt) {
  // A second temporary folder, outside the data folder, holds the file that no call may touch.
  TempDir outside;
  put_file(outside.path() / "secret.txt", "secret");
  // A link in the file's place, and a link in the attachment folder's place.
  fs::create_directories(root() / "id");
  fs::create_symlink(outside.path() / "secret.txt", root() / "id" / "link.txt");
  fs::create_directory_symlink(outside.path(), root() / "escape");

  // Error 40 (ELOOP) does not mean the links form a circle here: the single link at the end of the
  // path is refused.
  EXPECT_EQ(outcome(write_generated_text_attachment(app_data(), "id", "link.txt", "overwritten")),
            "error: Write error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "id", "link.txt")),
            "error: Metadata error: Too many levels of symbolic links (os error 40)");
  // Now the last part is an ordinary file and the link is the folder above it, so a check of the
  // file alone would miss it. The error text differs accordingly.
  EXPECT_EQ(outcome(write_generated_text_attachment(app_data(), "escape", "secret.txt", "overwritten")),
            "error: Write error: a path led outside of the filesystem");
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "escape", "secret.txt")),
            "error: Metadata error: a path led outside of the filesystem");
  EXPECT_FALSE(remove_generated_text_attachment(app_data(), "escape", "secret.txt").ok());
  // Removing the planted file link removes the link only.
  EXPECT_TRUE(remove_generated_text_attachment(app_data(), "id", "link.txt").ok());
  EXPECT_FALSE(fs::is_symlink(root() / "id" / "link.txt"));
  EXPECT_EQ(file_bytes(outside.path() / "secret.txt"), "secret");
}

TEST_F(Attachments, WriteAndRemoveWaitForNoUpdateButReadDoes) {
  // Written before the install begins, so the read below has content to find while writes are
  // refused.
  ASSERT_TRUE(write_generated_text_attachment(app_data(), "id", "a.txt", "before").ok());
  // The gate is shared by the whole process. Nothing up to end_update_install() may leave the test
  // early, which is why only EXPECT checks stand in between; otherwise later tests would find
  // their writes refused.
  ASSERT_TRUE(desktop_update_gate().begin_update_install().ok());
  const std::string refused = std::string("error: ") + kUpdateInstalling;
  EXPECT_EQ(outcome(write_generated_text_attachment(app_data(), "id", "a.txt", "during")), refused);
  Status removed = remove_generated_text_attachment(app_data(), "id", "a.txt");
  EXPECT_EQ(removed.ok() ? "removed" : "error: " + removed.error(), refused);
  EXPECT_EQ((*read_generated_text_attachment(app_data(), "id", "a.txt"))["content"], "before");
  desktop_update_gate().end_update_install();
  // A refused call must not stay counted as an active operation.
  EXPECT_EQ(desktop_update_gate().snapshot().active_operations, 0u);
}

TEST(DownloadsFolder, OpensTheFolderByItsFileUri) {
  std::vector<std::string> opened;
  // Replaces the system opener while it is in scope and records each URI, so no file manager
  // starts during the test.
  OpenerOverride opener([&](const std::string& uri) -> Status {
    opened.push_back(uri);
    return {};
  });
  TempDir home;
  // The names need all three kinds of escaping: the space becomes %20, the percent sign %25 and
  // the two UTF-8 bytes of "ü" %C3%BC.
  const fs::path downloads = home.path() / "Down loads" / "%ü";
  // A folder that is not there is named, and the file manager is not asked.
  EXPECT_EQ(open_downloads_folder(downloads).error(), "the Downloads folder does not exist: " + downloads.string());
  // A regular file at the path is refused like a missing folder.
  put_file(home.path() / "Down loads" / "file", "");
  EXPECT_FALSE(open_downloads_folder(home.path() / "Down loads" / "file").ok());
  EXPECT_TRUE(opened.empty());
  fs::create_directories(downloads);
  EXPECT_TRUE(open_downloads_folder(downloads).ok());
  // Comparing the whole list also shows that the opener was asked exactly once. The temporary part
  // of the path varies, so its URI is computed.
  EXPECT_EQ(opened, std::vector<std::string>{file_uri_of(home.path()) + "/Down%20loads/%25%C3%BC"});
  EXPECT_EQ(open_downloads_folder(std::nullopt).error(), "unknown path: the Downloads folder could not be resolved");

  OpenerOverride failing([](const std::string&) -> Status { return err("no handler for folders"); });
  // The opener's own error comes back unchanged. The folder must exist, or the call would fail
  // before asking the opener.
  EXPECT_EQ(open_downloads_folder(fs::path("/tmp")).error(), "no handler for folders");
}

}  // namespace
}  // namespace vaxo
