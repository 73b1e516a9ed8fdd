// Picking and reading local files on a real folder: the pick is the grant, a
// path counts when its canonical form was picked and still names the picked
// file, and reads never follow, block on, or overrun what the user chose.

#include "bridge/files/local_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "fixtures/local_files_fixture.hpp"
#include "support/base64.hpp"

namespace vaxo {
namespace {

using namespace testing_local;
using namespace std::chrono_literals;

// Each test gets its own folder and its own empty set of grants, so nothing picked in one test is
// readable in another.
class PickedFiles : public ::testing::Test {
 protected:
  // Plays the dialog: the callback hands over the prepared entries, which may be paths or errors,
  // and the grants end up in the fixture's set where the readers look.
  Result<Json> pick(std::vector<PickedEntry> entries) {
    return pick_local_files([&] { return entries; }, grants);
  }
  std::string path(const char* name) const { return (dir.path() / name).string(); }

  // The three readers by name, each as its answer's text or "error: …".
  std::string read(const std::string& reader, const std::string& p) {
    // Metadata is answered by its own function; the other two share one that takes the preview
    // limit as a flag. Any name other than these first two is run as the full read.
    if (reader == "metadata") return outcome(get_local_file_metadata(p, grants));
    return outcome(read_local_file_payload(p, reader == "preview", grants));
  }

  TempDir dir;
  SelectedLocalFiles grants;
};

const char* const kReaders[] = {"metadata", "preview", "full"};

// Runs `fn` on a thread and fails the test when it has not returned in time
// (a read that blocks on a FIFO would never return).
std::string within_deadline(std::function<std::string()> fn) {
  // The task is shared between this function and the detached thread, so it stays alive for a
  // thread that is still blocked after the deadline. A future from std::async would not do,
  // because its destructor would wait for that thread.
  auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(fn));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  // Returned as an ordinary answer, so the caller's comparison fails and shows this text.
  if (result.wait_for(5s) != std::future_status::ready) return "still blocked after 5 s";
  return result.get();
}

// Only the part after the last dot of the last component counts: archive.tar.gz is looked up as
// gz, which has no type of its own here. Unknown, empty and missing extensions fall back to
// application/octet-stream, and so does one that is not valid text.
TEST(LocalFileMediaTypes, FromTheExtensionOfTheFinalComponent) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/d/notes.md", "text/markdown"},
      {"/d/NOTES.MD", "text/markdown"},
      {"/d/x.Markdown", "text/markdown"},
      {"/d/a.mjs", "text/javascript"},
      {"/d/a.tsx", "text/typescript"},
      {"/d/a.JPEG", "image/jpeg"},
      {"/d/a.svg", "image/svg+xml"},
      {"/d/a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"/d/archive.tar.gz", "application/octet-stream"},
      {"/d/x.zip", "application/zip"},
      {"/d/README", "application/octet-stream"},
      {"/d/.json", "application/octet-stream"},  // a leading dot only: no extension
      {"/d/.cfg.json", "application/json"},
      {"/d/trailing.", "application/octet-stream"},
      {"/d.txt/plain", "application/octet-stream"},  // a folder's dot does not count
      {"/d/a.t\xC3\x8BXT", "application/octet-stream"},  // only A-Z are folded
      {"/d/a.\xFF", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(media_type_for(c.path), c.type) << c.path;
}

TEST_F(PickedFiles, MetadataKeepsItsKeyOrderAndTimesBefore1970AreZero) {
  put_file(dir.path() / "a.txt", "hello");
  // A pick answers with the list of chosen paths as JSON. The path is pasted in unescaped here and
  // below, which works for names that JSON leaves as they are.
  ASSERT_EQ(outcome(pick({path("a.txt")})), "[\"" + path("a.txt") + "\"]");
  struct Case {
    timespec mtime;
    const char* last_modified;
  } cases[] = {
      {{1'700'000'000, 123'456'789}, "1700000000123"},
      {{0, 1'000'000}, "1"},
      {{0, 999'999}, "0"},
      {{0, 0}, "0"},
      {{-1, 999'000'000}, "0"},
      {{-315'619'200, 0}, "0"},
  };
  // Times are whole milliseconds with the rest cut off: 1,700,000,000 s and 123,456,789 ns give
  // 1700000000123, and 999,999 ns gives 0. The entry of -1 s plus 999 ms is one millisecond before
  // 1970 and is raised to 0.
  for (const auto& c : cases) {
    // The first element is the access time and the second the modification time; setting both
    // keeps the call simple, and only the second is reported.
    timespec times[2] = {c.mtime, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path("a.txt").c_str(), times, 0), 0);
    EXPECT_EQ(read("metadata", path("a.txt")),
              "{\"path\":\"" + path("a.txt") + "\",\"name\":\"a.txt\",\"mediaType\":\"text/plain\",\"size\":5,"
              "\"lastModified\":" + c.last_modified + "}");
  }
  // The payload is the same record with "base64" last.
  std::string metadata = read("metadata", path("a.txt"));
  // The closing brace is taken off and the extra key added, so the comparison covers the key order
  // too. The modification time is still the one set by the last case.
  EXPECT_EQ(read("full", path("a.txt")), metadata.substr(0, metadata.size() - 1) + ",\"base64\":\"aGVsbG8=\"}");
}

// The path is resolved before the grants are consulted. An existing file that was not picked is
// therefore told apart from one that does not exist, and only the first gets the hint about the
// picker.
TEST_F(PickedFiles, OnlyPickedFilesAreGrantedAndACancelGrantsNothing) {
  put_file(dir.path() / "a.txt", "a");
  put_file(dir.path() / "b.txt", "b");
  // An empty list is what a cancelled dialog yields; it is a success with nothing in it, not an
  // error.
  EXPECT_EQ(outcome(pick({})), "[]");
  EXPECT_EQ(read("metadata", path("a.txt")), "error: Select this file in the Desktop picker first");
  ASSERT_TRUE(pick({path("a.txt")}).ok());
  for (const char* reader : kReaders) {
    SCOPED_TRACE(reader);
    EXPECT_EQ(read(reader, path("b.txt")), "error: Select this file in the Desktop picker first");
    EXPECT_EQ(read(reader, path("missing.txt")), "error: File is no longer available");
    // The newline is part of the name and is not trimmed, so this does not reach the granted
    // a.txt.
    EXPECT_EQ(read(reader, path("a.txt\n")), "error: File is no longer available");
    // The length keeps the NUL inside the string; without it the path would be just "a".
    EXPECT_EQ(read(reader, std::string("a\0b", 3)), "error: File is no longer available");
  }
}

// The grant belongs to the path and does not travel with the file. The old name no longer
// resolves, and the new one resolves to a path that was never picked.
TEST_F(PickedFiles, AFileRenamedAfterThePickIsNotFoundUnderEitherName) {
  put_file(dir.path() / "a.txt", "a");
  ASSERT_TRUE(pick({path("a.txt")}).ok());
  fs::rename(dir.path() / "a.txt", dir.path() / "renamed.txt");
  for (const char* reader : kReaders) {
    SCOPED_TRACE(reader);
    EXPECT_EQ(read(reader, path("a.txt")), "error: File is no longer available");
    EXPECT_EQ(read(reader, path("renamed.txt")), "error: Select this file in the Desktop picker first");
  }
}

TEST_F(PickedFiles, PathsWrittenDifferentlyReachThePickAndAreEchoedAsGiven) {
  put_file(dir.path() / "sub" / "Doc.md", "# doc");
  fs::create_directory_symlink(dir.path() / "sub", dir.path() / "via-link");
  fs::create_symlink(dir.path() / "sub" / "Doc.md", dir.path() / "alias");
  // The pick itself may be a link: the file it leads to is granted.
  ASSERT_EQ(outcome(pick({path("alias")})), "[\"" + path("alias") + "\"]");
  // Two of the forms below are relative and need this folder as the current one, which is put back
  // at the end because it belongs to the whole process.
  fs::path saved = fs::current_path();
  fs::current_path(dir.path());
  const std::string forms[] = {
      "sub/Doc.md", "./sub/../sub/Doc.md", path("sub") + "//./Doc.md", path("via-link/Doc.md"), path("alias"),
  };
  // All five forms resolve to the same canonical path, which is the one the pick through the alias
  // granted.
  for (const auto& form : forms) {
    auto record = get_local_file_metadata(form, grants);
    ASSERT_TRUE(record.ok()) << form << ": " << record.error();
    EXPECT_EQ((*record)["path"], form);
    // The name and the media type come from the resolved file: "alias" has no extension, yet it is
    // reported as Doc.md and text/markdown. Only the path is echoed as it was asked for.
    EXPECT_EQ((*record)["name"], "Doc.md");
    EXPECT_EQ((*record)["mediaType"], "text/markdown");
  }
  // Names compare exactly: another case is another (missing) file.
  EXPECT_EQ(read("metadata", "sub/doc.md"), "error: File is no longer available");
  fs::current_path(saved);
}

TEST_F(PickedFiles, AFolderInThePickListEndsThePickAndEarlierPicksStayGranted) {
  put_file(dir.path() / "a.txt", "a");
  put_file(dir.path() / "b.txt", "b");
  fs::create_directory(dir.path() / "folder");
  // Entries are handled in order and each is granted as it passes. The folder stops the loop after
  // a.txt, so b.txt behind it is never reached.
  EXPECT_EQ(outcome(pick({path("a.txt"), path("folder"), path("b.txt")})), "error: Selected path is not a file");
  EXPECT_TRUE(get_local_file_metadata(path("a.txt"), grants).ok());
  EXPECT_EQ(read("metadata", path("b.txt")), "error: Select this file in the Desktop picker first");

  // An entry can itself be an error, and its text becomes the answer of the pick unchanged. The
  // file before it is still granted.
  EXPECT_EQ(outcome(pick({path("b.txt"), err("Not a local file: sftp://host/x")})),
            "error: Not a local file: sftp://host/x");
  EXPECT_TRUE(get_local_file_metadata(path("b.txt"), grants).ok());
  // A missing file gives the system's own text when picked, unlike the readers, which say that the
  // file is no longer available.
  EXPECT_EQ(outcome(pick({path("gone.txt")})), "error: No such file or directory (os error 2)");
}

TEST_F(PickedFiles, ThePreviewTakesExactlyTheLimitAndRefusesMoreBeforeOpening) {
  // Sparse files have the full size without storing the data, so files around the limit are cheap
  // to make.
  put_sparse_file(dir.path() / "exact.bin", kPreviewLimit);
  put_sparse_file(dir.path() / "over.bin", kPreviewLimit + 1);
  ASSERT_TRUE(pick({path("exact.bin"), path("over.bin")}).ok());

  auto exact = parse_json(read("preview", path("exact.bin")));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ((*exact)["size"], kPreviewLimit);
  // The length of the text shows that the content was encoded whole at the limit and not cut.
  EXPECT_EQ((*exact)["base64"].get<std::string>().size(), base64_encoded_size(kPreviewLimit));

  // The watch starts after the pick, so that opens made while picking cannot be mistaken for opens
  // by the preview.
  OpenWatch watch(dir.path() / "over.bin");
  EXPECT_EQ(read("preview", path("over.bin")), "error: File exceeds preview limit");
  EXPECT_FALSE(watch.opened());
  // The full read has no limit.
  auto full = parse_json(read("full", path("over.bin")));
  ASSERT_TRUE(full.ok());
  // Holes in a sparse file read as zero bytes, so the expected content is known without writing
  // it.
  EXPECT_EQ(*base64_decode((*full)["base64"].get<std::string>()), std::string(kPreviewLimit + 1, '\0'));
  // The same watch does notice a real read, which gives the earlier "not opened" its meaning.
  EXPECT_TRUE(watch.opened());
}

TEST_F(PickedFiles, ContentComesBackWholeAndAnEmptyFileAsEmptyText) {
  std::string every_byte;
  // Since 7 is odd, i * 7 runs through all 256 byte values in each stretch of 256 steps. The 1281
  // bytes thus hold NULs, newlines and bytes above 7F, none of which may be changed or end the
  // content early.
  for (int i = 0; i < 256 * 5 + 1; ++i) every_byte.push_back(static_cast<char>(i * 7));
  put_file(dir.path() / "bytes.bin", every_byte);
  put_file(dir.path() / "empty.txt", "");
  ASSERT_TRUE(pick({path("bytes.bin"), path("empty.txt")}).ok());
  for (const char* reader : {"preview", "full"}) {
    SCOPED_TRACE(reader);
    auto payload = parse_json_ordered(read(reader, path("bytes.bin")));
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(*base64_decode((*payload)["base64"].get<std::string>()), every_byte);
    EXPECT_EQ((*payload)["size"], every_byte.size());
    auto empty = parse_json(read(reader, path("empty.txt")));
    ASSERT_TRUE(empty.ok());
    // An empty file still has the base64 key, with an empty text as its value.
    EXPECT_EQ((*empty)["base64"], "");
    EXPECT_EQ((*empty)["size"], 0);
  }
}

// A large file is read a slice at a time: its content comes back whole across
// the slices, and a read the page no longer wants stops at the next slice
// instead of reading the rest of the file.
TEST_F(PickedFiles, ALargeReadJoinsItsSlicesAndStopsOnceNoLongerWanted) {
  // One byte more than 4 MiB, large enough that the reader has to ask at least twice whether it
  // should go on.
  std::string content((4u << 20) + 1, '\0');
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 5);
  put_file(dir.path() / "large.bin", content);
  ASSERT_TRUE(pick({path("large.bin")}).ok());
  struct Case {
    // The value 1000 is simply more than the number of questions asked for this file, so that case
    // never sees a refusal.
    int wanted_for;  // slices the page still wants
    bool whole;
  } cases[] = {{1000, true}, {1, false}};
  for (const Case& c : cases) {
    int asked = 0;
    // The counter goes up before the comparison. With wanted_for 1, the first question is answered
    // yes and the second no, which leaves asked at 2.
    auto text = read_local_file_payload(path("large.bin"), false, grants, [&] { return ++asked <= c.wanted_for; });
    ASSERT_EQ(text.ok(), c.whole) << c.wanted_for;
    if (!c.whole) {
      // Exactly one question beyond the wanted ones: the read stops at the first no and does not
      // ask again.
      EXPECT_EQ(asked, c.wanted_for + 1);
      continue;
    }
    auto payload = parse_json(*text);
    ASSERT_TRUE(payload.ok());
    EXPECT_EQ(*base64_decode((*payload)["base64"].get<std::string>()), content);
  }
}

// The grant is the canonical path: a regular file saved again at that path is
// read as it is now; anything else at that path, or a path that now leads
// elsewhere, is refused, and nothing blocks.
TEST_F(PickedFiles, AFileReplacedAfterThePickIsReadOnlyWhileTheSamePathHoldsARegularFile) {
  struct Case {
    const char* what;
    // Changes what the picked path leads to after the grant has been made. It gets the path
    // itself, so that it can also replace the folder above it.
    std::function<void(const fs::path& picked)> swap;
    const char* error;  // none: read, with the new content
  } cases[] = {
      {"an editor's save: a new file renamed over it",
       [](const fs::path& p) { put_file(p.string() + ".new", "saved again"); fs::rename(p.string() + ".new", p); },
       nullptr},
      {"a FIFO", [](const fs::path& p) { fs::remove(p); ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "error: Selected path is not a file"},
      {"a link to a file not picked",
       [](const fs::path& p) { put_file(p.string() + ".secret", "secret"); fs::remove(p);
                               // The path now resolves to the .secret file, whose canonical path
                               // is not among the grants, although the name asked for is the
                               // picked one.
                               fs::create_symlink(p.string() + ".secret", p); },
       "error: Select this file in the Desktop picker first"},
      {"its folder swapped for a link to another folder with that name in it",
       [](const fs::path& p) { const fs::path folder = p.parent_path(), other = folder.string() + ".other";
                               put_file(other / p.filename(), "secret"); fs::rename(folder, folder.string() + ".old");
                               // The text of the path and the file name stay the same, but the
                               // folder now resolves to the .other one. Comparing the path as
                               // written would let this through.
                               fs::create_directory_symlink(other, folder); },
       "error: Select this file in the Desktop picker first"},
      {"a folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); },
       "error: Selected path is not a file"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a folder of its own, because one of the swaps renames the folder and would
    // disturb the others.
    fs::path picked = dir.path() / ("case" + std::to_string(n++)) / "picked.txt";
    put_file(picked, "mine");
    ASSERT_TRUE(pick({picked.string()}).ok());
    c.swap(picked);
    for (const char* reader : kReaders) {
      SCOPED_TRACE(reader);
      // The FIFO has no writer, so a plain open for reading would wait forever; the deadline turns
      // that into a failed comparison. The reader's name is copied into the lambda as a string.
      std::string answer = within_deadline([&, reader = std::string(reader)] { return read(reader, picked.string()); });
      if (c.error) {
        EXPECT_EQ(answer, c.error);
        continue;
      }
      auto record = parse_json(answer);
      ASSERT_TRUE(record.ok()) << answer;
      // The new content has 11 bytes and the picked one had 4, so a size remembered from the pick
      // would show.
      EXPECT_EQ((*record)["size"], std::string("saved again").size());
      // The conversion makes this a comparison of text and not of pointers. Metadata carries no
      // content, so there is no base64 key to check.
      if (std::string(reader) != "metadata") {
        EXPECT_EQ((*record)["base64"], base64_encode("saved again"));
      }
    }
  }
}

TEST_F(PickedFiles, APoisonedGrantLockIsReported) {
  put_file(dir.path() / "a.txt", "a");
  try {
    auto held = grants.paths.lock();
    // The exception leaves the block while the lock is held, and releasing it during unwinding is
    // what marks it as poisoned.
    throw 1;
  } catch (int) {
  }
  // The file exists and could be picked, so the lock is the only reason for the refusal. Picking
  // needs it to add a grant and reading needs it to look one up, so both report it.
  EXPECT_EQ(outcome(pick({path("a.txt")})), "error: Selected file lock poisoned");
  EXPECT_EQ(read("full", path("a.txt")), "error: Selected file lock poisoned");
}

}  // namespace
}  // namespace vaxo
