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

class Attachments : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "generated-text-attachments"; }
  std::optional<fs::path> app_data() const { return dir.path(); }
  TempDir dir;
};

TEST(AttachmentNames, AreEscapedToOneSafeReadableComponent) {
  struct Case {
    const char* text;
    const char* escaped;
  } cases[] = {
      {"../x", "_2E._2Fx"},
      {"...", "_2E._2E"},
      {"", "attachment"},
      {"a b", "a_20b"},
      {"r\xC3\xA9sum\xC3\xA9.txt", "r_C3_A9sum_C3_A9.txt"},
      {".hidden.", "_2Ehidden_2E"},
      {"..a..b..", "_2E.a..b._2E"},
      {"/etc/passwd", "_2Fetc_2Fpasswd"},
      {"C:\\x:y", "C_3A_5Cx_3Ay"},
      {"tab\there\n", "tab_09here_0A"},
      {"Keep-THIS_1.2", "Keep-THIS__1.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_attachment_name(c.text, "attachment"), c.escaped) << c.text;
}

// Different identifiers (and names) are different files, and none is outside
// the attachments folder.
TEST_F(Attachments, DifferentIdentifiersAndNamesNeverShareAFile) {
  const std::pair<const char*, const char*> writes[] = {
      {"a/b", "n.txt"}, {"a_b", "n.txt"}, {"a_2Fb", "n.txt"}, {"a b", "n.txt"}, {"a\xC3\xA9", "n.txt"},
      {"a\xC3\xA8", "n.txt"}, {"", "n.txt"}, {"attachment", "n.txt"}, {"_attachment", "n.txt"}, {"..", "n.txt"},
      {".", "n.txt"}, {"_2E", "n.txt"}, {"id", ""}, {"id", "pasted_content.txt"}, {"id", "a/b"}, {"id", "a_b"},
      {"id", ".env"}, {"id", "env"},
  };
  for (const auto& [id, name] : writes) {
    ASSERT_TRUE(write_generated_text_attachment(app_data(), id, name, std::string(id) + "|" + name).ok())
        << id << " " << name;
  }
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) files += entry.is_regular_file();
  EXPECT_EQ(files, std::size(writes));
  for (const auto& [id, name] : writes) {
    auto read = read_generated_text_attachment(app_data(), id, name);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ((*read)["content"], std::string(id) + "|" + name);
    EXPECT_EQ(fs::path((*read)["path"].get<std::string>()).parent_path().parent_path(), root());
  }
}

TEST_F(Attachments, PathsStayInTheAttachmentsFolder) {
  struct Case {
    const char* id;
    const char* name;
    const char* relative;
  } cases[] = {
      {"../x", "a.txt", "_2E._2Fx/a.txt"},
      {"", "", "_attachment/pasted_content.txt"},
      {"a b", "r\xC3\xA9sum\xC3\xA9.txt", "a_20b/r_C3_A9sum_C3_A9.txt"},
      {"id", ".hidden.", "id/_2Ehidden_2E"},
  };
  for (const auto& c : cases) {
    auto path = generated_attachment_path(app_data(), c.id, c.name, true);
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, root() / c.relative);
    EXPECT_TRUE(fs::is_directory(path->parent_path()));
  }
  EXPECT_EQ(generated_attachment_path(std::nullopt, "a", "b", false).error(),
            "App data dir error: unknown application data folder");
  // A file where the data folder should be.
  put_file(dir.path() / "blocked", "");
  EXPECT_EQ(generated_attachment_path(dir.path() / "blocked", "a", "b", true).error(),
            "Directory error: Not a directory (os error 20)");
}

TEST_F(Attachments, WriteReadAndRemoveRoundTrip) {
  const std::string text = "pasted \xE2\x9C\x93 text\n";
  auto written = write_generated_text_attachment(app_data(), "chat 1", "notes.md", text);
  ASSERT_TRUE(written.ok()) << written.error();
  const std::string file = (root() / "chat_201" / "notes.md").string();
  const std::string head = "{\"path\":\"" + file + "\",\"name\":\"notes.md\",\"mediaType\":\"text/markdown\",\"size\":" +
                           std::to_string(text.size()) + ",\"lastModified\":";
  EXPECT_EQ(dump_json(*written).rfind(head, 0), 0u) << dump_json(*written);
  auto read = read_generated_text_attachment(app_data(), "chat 1", "notes.md");
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(dump_json(*read), dump_json(*written).substr(0, dump_json(*written).size() - 1) +
                                  ",\"content\":" + dump_json(Json(text)) + "}");
  // A second write replaces the content; an empty one leaves an empty file.
  ASSERT_TRUE(write_generated_text_attachment(app_data(), "chat 1", "notes.md", "").ok());
  EXPECT_EQ((*read_generated_text_attachment(app_data(), "chat 1", "notes.md"))["size"], 0);
  EXPECT_EQ((*read_generated_text_attachment(app_data(), "chat 1", "notes.md"))["content"], "");

  EXPECT_TRUE(remove_generated_text_attachment(app_data(), "chat 1", "notes.md").ok());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::is_directory(root() / "chat_201"));  // the folder stays
  // Removing what is not there succeeds; reading it fails at the metadata.
  EXPECT_TRUE(remove_generated_text_attachment(app_data(), "chat 1", "notes.md").ok());
  EXPECT_TRUE(remove_generated_text_attachment(app_data(), "never", "written").ok());
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "chat 1", "notes.md")),
            "error: Metadata error: No such file or directory (os error 2)");
  EXPECT_EQ(outcome(read_generated_text_attachment(dir.path() / "fresh", "a", "b")),
            "error: Metadata error: No such file or directory (os error 2)");
}

TEST_F(Attachments, ContentThatIsNotUtf8FailsToRead) {
  put_file(root() / "id" / "bad.txt", "ok \xC3\x28 then");
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "id", "bad.txt")),
            "error: Read error: stream did not contain valid UTF-8 (invalid byte at offset 3)");
  fs::create_directories(root() / "id" / "folder.txt");
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "id", "folder.txt")),
            "error: Selected path is not a file");
}

TEST_F(Attachments, LinksPlantedInTheFolderAreNeverFollowedOutOfIt) {
  TempDir outside;
  put_file(outside.path() / "secret.txt", "secret");
  // A link in the file's place, and a link in the attachment folder's place.
  fs::create_directories(root() / "id");
  fs::create_symlink(outside.path() / "secret.txt", root() / "id" / "link.txt");
  fs::create_directory_symlink(outside.path(), root() / "escape");

  EXPECT_EQ(outcome(write_generated_text_attachment(app_data(), "id", "link.txt", "overwritten")),
            "error: Write error: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(outcome(read_generated_text_attachment(app_data(), "id", "link.txt")),
            "error: Metadata error: Too many levels of symbolic links (os error 40)");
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
  ASSERT_TRUE(write_generated_text_attachment(app_data(), "id", "a.txt", "before").ok());
  ASSERT_TRUE(desktop_update_gate().begin_update_install().ok());
  const std::string refused = std::string("error: ") + kUpdateInstalling;
  EXPECT_EQ(outcome(write_generated_text_attachment(app_data(), "id", "a.txt", "during")), refused);
  Status removed = remove_generated_text_attachment(app_data(), "id", "a.txt");
  EXPECT_EQ(removed.ok() ? "removed" : "error: " + removed.error(), refused);
  EXPECT_EQ((*read_generated_text_attachment(app_data(), "id", "a.txt"))["content"], "before");
  desktop_update_gate().end_update_install();
  EXPECT_EQ(desktop_update_gate().snapshot().active_operations, 0u);
}

TEST(DownloadsFolder, OpensTheFolderByItsFileUri) {
  std::vector<std::string> opened;
  OpenerOverride opener([&](const std::string& uri) -> Status {
    opened.push_back(uri);
    return {};
  });
  TempDir home;
  const fs::path downloads = home.path() / "Down loads" / "%ü";
  // A folder that is not there is named, and the file manager is not asked.
  EXPECT_EQ(open_downloads_folder(downloads).error(), "the Downloads folder does not exist: " + downloads.string());
  put_file(home.path() / "Down loads" / "file", "");
  EXPECT_FALSE(open_downloads_folder(home.path() / "Down loads" / "file").ok());
  EXPECT_TRUE(opened.empty());
  fs::create_directories(downloads);
  EXPECT_TRUE(open_downloads_folder(downloads).ok());
  EXPECT_EQ(opened, std::vector<std::string>{file_uri_of(home.path()) + "/Down%20loads/%25%C3%BC"});
  EXPECT_EQ(open_downloads_folder(std::nullopt).error(), "unknown path: the Downloads folder could not be resolved");

  OpenerOverride failing([](const std::string&) -> Status { return err("no handler for folders"); });
  EXPECT_EQ(open_downloads_folder(fs::path("/tmp")).error(), "no handler for folders");
}

}  // namespace
}  // namespace vaxo
