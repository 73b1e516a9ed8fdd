// The ranged read: line counting, ranges and their checks, the two byte limits,
// lossy conversion at the cut, and files that must not be read.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "fixtures/file_bridge_fixture.hpp"

namespace vaxo {
namespace {

using namespace testing_files;

// The answer without "path" and "sizeBytes" (checked once per case), or the error.
std::string read_outcome(const std::string& path, std::size_t size, const Json& extra) {
  Json operation = {{"type", "file_read"}, {"path", path}};
  // Adds the case's own fields, such as "range" or the byte limits, to the request; a field with
  // the same key would replace the one set above.
  for (auto it = extra.begin(); it != extra.end(); ++it) operation[it.key()] = it.value();
  auto result = run(operation);
  // An error has no path or size to check, so only its text goes back to be compared.
  if (!result.ok()) return "error: " + result.error();
  Json answer = *result;
  EXPECT_EQ(answer.value("path", ""), path);
  // The size is that of the whole file, even when the answer holds one range, was cut, or has no
  // content because the file is too large.
  EXPECT_EQ(answer.value("sizeBytes", std::uint64_t{0}), size);
  answer.erase("path");
  answer.erase("sizeBytes");
  return dump_json(answer);
}

TEST(FileBridgeRead, RangesLimitsAndLineCounting) {
  // Lines are counted by their newlines, plus one for a last line without one: "a\nb" and "a\nb\n"
  // both have 2, "\n" has 1 and an empty file 0. A totalLines of 0 can also mean "not counted", as
  // in the ranged cases with maxFullBytes 1. The result limit counts bytes of the answer: "abc"
  // followed by one invalid byte needs 3 + 3 = 6, because U+FFFD takes three bytes, so with a
  // limit of 5 only "abc" is returned.
  struct Case {
    const char* name;
    std::string bytes;
    Json extra;
    std::string expected;
  } cases[] = {
      {"empty file", "", Json::object(), R"({"content":"","startLine":1,"totalLines":0,"truncated":false})"},
      {"no trailing newline", "a\nb", Json::object(), R"({"content":"a\nb","startLine":1,"totalLines":2,"truncated":false})"},
      {"trailing newline", "a\nb\n", Json::object(), R"({"content":"a\nb\n","startLine":1,"totalLines":2,"truncated":false})"},
      {"single newline", "\n", Json::object(), R"({"content":"\n","startLine":1,"totalLines":1,"truncated":false})"},
      {"line 2 keeps its newline", "a\nb\n", {{"range", {2, 2}}},
       R"({"content":"b\n","startLine":2,"totalLines":2,"truncated":false})"},
      {"carriage returns stay", "a\r\nb\r\n", Json::object(),
       R"({"content":"a\r\nb\r\n","startLine":1,"totalLines":2,"truncated":false})"},
      {"from line 3 to the end", "1\n2\n3\n4", {{"range", {3}}},
       R"({"content":"3\n4","startLine":3,"totalLines":4,"truncated":false})"},
      {"end -1 given", "a\nb\n", {{"range", {1, -1}}}, R"({"content":"a\nb\n","startLine":1,"totalLines":2,"truncated":false})"},
      {"end ignored with start 0", "a\nb\n", {{"range", {0, 1}}},
       R"({"content":"a\nb\n","startLine":1,"totalLines":2,"truncated":false})"},
      // Range checks of a counted file, in their order.
      {"start past the end", "a\nb\n", {{"range", {3}}}, "error: Invalid start_line: 3. File has 2 lines (1-indexed)."},
      {"end before start", "a\nb\n", {{"range", {2, 1}}},
       "error: Invalid range: start_line (2) cannot be greater than end_line (1)."},
      {"end past the end", "a\nb\n", {{"range", {1, 5}}}, "error: Invalid end_line: 5. File has 2 lines (1-indexed)."},
      {"negative end", "a\nb\n", {{"range", {2, -3}}},
       "error: Invalid range: start_line (2) cannot be greater than end_line (-3)."},
      // Above max_full a ranged read is not counted and not range-checked.
      {"uncounted start past the end", "a\nb\n", {{"range", {5}}, {"maxFullBytes", 1}},
       R"({"content":"","startLine":5,"totalLines":0,"truncated":false})"},
      {"uncounted negative end reads on", "a\nb\n", {{"range", {1, -3}}, {"maxFullBytes", 1}},
       R"({"content":"a\nb\n","startLine":1,"totalLines":0,"truncated":false})"},
      {"uncounted stops after end", "a\nb\nc\n", {{"range", {2, 2}}, {"maxFullBytes", 1}},
       R"({"content":"b\n","startLine":2,"totalLines":0,"truncated":false})"},
      // Whole-file requests against max_full: counted either way.
      {"one byte above max_full", "abcd\n", {{"maxFullBytes", 4}}, R"({"tooLarge":true,"totalLines":1})"},
      {"exactly max_full", "abcd\n", {{"maxFullBytes", 5}}, R"({"content":"abcd\n","startLine":1,"totalLines":1,"truncated":false})"},
      // max_result cuts.
      {"cut inside a line", "abcdefgh", {{"maxResultBytes", 5}},
       R"({"content":"abcde","startLine":1,"totalLines":1,"truncated":true})"},
      {"exact fit", "abcde", {{"maxResultBytes", 5}}, R"({"content":"abcde","startLine":1,"totalLines":1,"truncated":false})"},
      {"newline does not fit", "abcde\nf", {{"maxResultBytes", 5}},
       R"({"content":"abcde","startLine":1,"totalLines":2,"truncated":true})"},
      {"cut across lines", "ab\ncd\nef\n", {{"maxResultBytes", 5}},
       R"({"content":"ab\ncd","startLine":1,"totalLines":3,"truncated":true})"},
      {"next line finds the answer full", "abcde\nf", {{"maxResultBytes", 6}},
       R"({"content":"abcde\n","startLine":1,"totalLines":2,"truncated":true})"},
      {"nothing fits", "a", {{"maxResultBytes", 0}}, R"({"content":"","startLine":1,"totalLines":1,"truncated":true})"},
      {"empty fits in nothing", "", {{"maxResultBytes", 0}}, R"({"content":"","startLine":1,"totalLines":0,"truncated":false})"},
      // Characters are never split; invalid bytes become U+FFFD only when it fits whole.
      {"3-byte character left out whole", "abc\xE2\x82\xAC", {{"maxResultBytes", 5}},
       R"({"content":"abc","startLine":1,"totalLines":1,"truncated":true})"},
      {"4-byte character left out whole", "abc\xF0\x9F\x98\x80" "def", {{"maxResultBytes", 6}},
       R"({"content":"abc","startLine":1,"totalLines":1,"truncated":true})"},
      {"invalid byte replaced", "a\xFF" "b", Json::object(),
       "{\"content\":\"a\xEF\xBF\xBD" "b\",\"startLine\":1,\"totalLines\":1,\"truncated\":false}"},
      {"replacement does not fit", "abc\xFF", {{"maxResultBytes", 5}},
       R"({"content":"abc","startLine":1,"totalLines":1,"truncated":true})"},
      {"unfinished character at the end", "ab\xE2\x82", Json::object(),
       "{\"content\":\"ab\xEF\xBF\xBD\",\"startLine\":1,\"totalLines\":1,\"truncated\":false}"},
  };
  TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own file name, so no case can see bytes left by the one before.
    const std::string path = (dir.path() / fmt::format("case{}", index++)).string();
    put_file(path, c.bytes);
    // The size is taken from the bytes written, not from the expected content, which may be
    // shorter or hold replacement characters.
    EXPECT_EQ(read_outcome(path, c.bytes.size(), c.extra), c.expected);
  }
}

TEST(FileBridgeRead, WhatIsNotAReadableFileFailsWithItsText) {
  TempDir dir;
  fs::create_directory(dir.path() / "folder");
  auto outcome_of = [](const std::string& path) { return outcome(run({{"type", "file_read"}, {"path", path}})); };
  EXPECT_EQ(outcome_of((dir.path() / "missing").string()),
            "error: Metadata error: No such file or directory (os error 2)");
  EXPECT_EQ(outcome_of((dir.path() / "folder").string()), "error: Selected path is not a file");
  // The part before the NUL names an existing folder. Cut off there, the path would give the "not
  // a file" error instead, so the text shows that the NUL itself was noticed.
  EXPECT_EQ(outcome_of((dir.path() / "folder").string() + std::string(1, '\0')),
            "error: Metadata error: path contains a NUL byte");
}

TEST(FileBridgeRead, LinesLongerThanTheReadBuffer) {
  TempDir dir;
  const std::string path = (dir.path() / "long.txt").string();
  // Both lengths exceed the 65536 bytes of a 64 KiB buffer, and 140000 exceeds two of them, so a
  // line has to be put together from several reads.
  const std::string first(70000, 'a'), third(140000, 'c');
  put_file(path, first + "\nb\n" + third);
  // The 3 is for "\nb\n" between the long lines: 70000 + 3 + 140000 = 210003 bytes.
  const std::size_t size = first.size() + 3 + third.size();
  auto content_of = [&](const Json& extra) {
    Json operation = {{"type", "file_read"}, {"path", path}};
    for (auto it = extra.begin(); it != extra.end(); ++it) operation[it.key()] = it.value();
    auto result = run(operation);
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->value("sizeBytes", std::uint64_t{0}), size);
    // Leaves out path, size and start line, so the expected value needs only the three fields that
    // vary here.
    return result.ok() ? dump_json(Json{{"content", result->at("content")}, {"truncated", result->at("truncated")},
                                        {"totalLines", result->at("totalLines")}})
                       : std::string();
  };
  // Printed by the same dump_json as the answer, so the order of keys cannot cause a difference.
  auto expected = [](const std::string& content, bool truncated, int lines) {
    return dump_json(Json{{"content", content}, {"truncated", truncated}, {"totalLines", lines}});
  };
  // Counted, and not (above max_full): the skipped lines straddle read buffers either way.
  EXPECT_EQ(content_of({{"range", {2, 2}}}), expected("b\n", false, 3));
  // With a limit of 1 byte the file is not counted, so totalLines is 0, yet the content must equal
  // that of the counted read.
  EXPECT_EQ(content_of({{"range", {2, 2}}, {"maxFullBytes", 1}}), expected("b\n", false, 0));
  EXPECT_EQ(content_of({{"range", {3}}, {"maxFullBytes", 1}}), expected(third, false, 0));
  // The file has three lines. Without a count, a start past the end gives empty content, whereas a
  // counted file would answer with an error.
  EXPECT_EQ(content_of({{"range", {4}}, {"maxFullBytes", 1}}), expected("", false, 0));
  // 70001 bytes hold the first line and its newline exactly. The answer still counts as truncated,
  // because more lines follow.
  EXPECT_EQ(content_of({{"range", {1}}, {"maxResultBytes", 70001}}), expected(first + "\n", true, 3));
  // Here the cut falls inside the third line, after more than one buffer's worth of it.
  EXPECT_EQ(content_of({{"range", {3}}, {"maxResultBytes", 100000}}), expected(third.substr(0, 100000), true, 3));
}

// A read whose page no longer wants it stops before its next chunk, whether
// it counts the lines or reads a range; wanted, it reads to the end.
TEST(FileBridgeRead, AReadNoLongerWantedStopsBeforeItsNextChunk) {
  TempDir dir;
  const std::string path = (dir.path() / "lines.txt").string();
  std::string text;
  // Comes to 648890 bytes: below the 1 << 20 given as maxFullBytes in the first case, so that one
  // is counted, and far above the 1 byte of the second.
  for (int i = 0; i < 60000; ++i) text += fmt::format("line {}\n", i);  // about ten chunks
  put_file(path, text);
  struct Case {
    const char* name;
    Json operation;
  } cases[] = {
      {"counted", {{"type", "file_read"}, {"path", path}, {"maxFullBytes", 1 << 20}, {"maxResultBytes", 1 << 20}}},
      {"ranged, not counted",
       {{"type", "file_read"}, {"path", path}, {"range", {1}}, {"maxFullBytes", 1}, {"maxResultBytes", 1 << 20}}},
  };
  for (const Case& c : cases) {
    int asked = 0;
    // The callback says yes twice and no the third time. The read must then fail rather than
    // return the part it already has.
    EXPECT_FALSE(run_desktop_file_request(c.operation, [&] { return ++asked <= 2; }).ok()) << c.name;
    // Exactly three calls: the read asks again before each chunk and stops at the first no.
    // Reading on through the roughly ten chunks would have asked more often.
    EXPECT_EQ(asked, 3) << c.name;
    // The same request with a callback that never refuses must return the whole text, so the
    // failure above came from the callback alone.
    auto whole = run_desktop_file_request(c.operation, [] { return true; });
    ASSERT_TRUE(whole.ok()) << c.name;
    EXPECT_EQ(whole->at("content"), text) << c.name;
  }
}

// Bytes this process has read so far, as the kernel counts them.
std::uint64_t bytes_read_by_process() {
  // The rchar field counts what read calls returned, including data served from the page cache.
  // That makes it usable here, where the file has just been written and may never be fetched from
  // disk.
  std::string io = file_bytes("/proc/self/io");
  auto at = io.find("rchar: ");
  // Skips the seven characters of "rchar: ". If the field is missing the result is 0, and the
  // lower bound in the test below then fails instead of passing unnoticed.
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

TEST(FileBridgeRead, ALongLineCostsOnlyWhatTheAnswerCanHold) {
  TempDir dir;
  const std::string path = (dir.path() / "one-line.txt").string();
  const std::size_t size = 3 * 1024 * 1024;
  put_file(path, std::string(size, 'x'));
  const std::uint64_t before = bytes_read_by_process();
  // No limits are given, so the defaults apply. The checks below show an answer cut at 1 MiB and a
  // file of 3 MiB that is already too large to be counted.
  auto result = run({{"type", "file_read"}, {"path", path}, {"range", {1}}});
  // The counter covers the whole process, so the difference also includes the small read of the
  // counter file itself; the upper bound leaves room for it.
  const std::uint64_t read = bytes_read_by_process() - before;
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->at("content").get<std::string>(), std::string(1024 * 1024, 'x'));
  EXPECT_EQ(result->at("truncated"), true);
  EXPECT_EQ(result->at("totalLines"), 0);  // above max_full: not counted
  EXPECT_EQ(result->at("sizeBytes"), size);
  // At most the answer's room plus 3 bytes of the line, and one read buffer beyond.
  EXPECT_GE(read, 1024 * 1024u);
  // The bound is 1048576 + 3 + 131072 = 1179651 bytes, well below the 3145728 of the file, so
  // reading on to the end of the line would be caught.
  EXPECT_LT(read, 1024 * 1024 + 3 + 2 * 64 * 1024) << "the line was read far beyond what the answer can hold";
}

// Runs a read on another thread; a read that blocks is released by `unblock`.
std::string read_with_deadline(const std::string& path, const std::function<void()>& unblock) {
  // Runs on its own thread so that a blocked read cannot stop the test from reaching the deadline.
  // The path is captured by value and does not depend on the caller's string.
  auto pending = std::async(std::launch::async, [path] { return outcome(run({{"type", "file_read"}, {"path", path}})); });
  if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Has to come before get(), which waits for the thread and would otherwise hang on the same
    // blocked read.
    unblock();
    // The prefix makes the comparison fail even when the released read ends with the expected
    // text, because having waited is itself the failure.
    return "blocked: " + pending.get();
  }
  return pending.get();
}

TEST(FileBridgeRead, DevicesAndFifosAreRefusedWithoutWaiting) {
  // /dev/zero reports no useful size and never ends, so it must be refused by its kind and not by
  // reading it.
  EXPECT_EQ(read_with_deadline("/dev/zero", [] {}), "error: Selected path is not a file");
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  // A fifo without a writer makes an ordinary open for reading wait, so checking the kind only
  // after such an open would be too late.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(read_with_deadline(fifo,
                               [&] {
                                 // A writer releases a reader stuck in open or read.
                                 int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                                 // With O_NONBLOCK, opening a fifo for writing fails when nobody
                                 // is reading, hence the check. If a reader is stuck, the open
                                 // succeeds and the close then gives that reader an end of file.
                                 if (fd >= 0) ::close(fd);
                               }),
            "error: Selected path is not a file");
}

}  // namespace
}  // namespace vaxo
