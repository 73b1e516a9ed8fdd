// The request side: what the internal request holds for each operation, the
// refusals that come before any file is touched, and the executor's own texts.
#include "bridge/files/file_bridge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bridge/update_gate.hpp"
#include "fixtures/file_bridge_fixture.hpp"

namespace vaxo {
namespace {

using namespace testing_files;

// Each operation is parsed, turned into a request and compared as text. The JSON object sorts its
// keys, so an expected string with keys in another order would fail. Nothing is validated at this
// step: "100" stays a string and 1.5 stays a fraction here, and both are refused only when the
// request is decoded. For the range [0,5,9], 0 becomes range_start, 5 becomes range_end and 9 is
// dropped.
TEST(FileBridgeRequest, CopiesOnlyTheKeysOfItsTypeKeepingTheirJsonTypes) {
  struct Case {
    const char* operation;
    const char* request;  // compact, keys in byte order
  } cases[] = {
      // Stat, list and remove carry only the type and the path, whatever else the operation holds.
      {R"({"type":"file_stat","path":"a","content":"x","range":[1,2],"allowedRoot":"/r"})",
       R"({"path":"a","type":"file_stat"})"},
      {R"({"type":"file_list","path":"a","maxFullBytes":3})", R"({"path":"a","type":"file_list"})"},
      {R"({"type":"file_remove","path":null,"isBase64":true})", R"({"path":null,"type":"file_remove"})"},
      // Reads: the first two range elements; a range that is not an array counts as absent.
      {R"({"type":"file_read","path":"a","range":[3]})",
       R"({"max_full_bytes":null,"max_result_bytes":null,"path":"a","range_end":null,"range_start":3,"type":"file_read"})"},
      {R"({"type":"file_read","path":"a","range":[0,5,9],"maxFullBytes":"100","maxResultBytes":1.5})",
       R"({"max_full_bytes":"100","max_result_bytes":1.5,"path":"a","range_end":5,"range_start":0,"type":"file_read"})"},
      {R"({"type":"file_read","path":"a","range":{"0":1}})",
       R"({"max_full_bytes":null,"max_result_bytes":null,"path":"a","range_end":null,"range_start":null,"type":"file_read"})"},
      {R"({"type":"file_read","path":"a","range":[]})",
       R"({"max_full_bytes":null,"max_result_bytes":null,"path":"a","range_end":null,"range_start":null,"type":"file_read"})"},
      // Writes: only the boolean true turns Base64 on; missing content and root become null.
      {R"({"type":"file_write","path":"a","content":"x","isBase64":"true","allowedRoot":"/r"})",
       R"({"allowed_root":"/r","content":"x","is_base64":false,"path":"a","type":"file_write"})"},
      {R"({"type":"file_append","path":"a","isBase64":true})",
       R"({"allowed_root":null,"content":null,"is_base64":true,"path":"a","type":"file_append"})"},
      {R"({"type":"file_write","path":"a","content":"x","isBase64":1})",
       R"({"allowed_root":null,"content":"x","is_base64":false,"path":"a","type":"file_write"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    Json operation = Json::parse(c.operation);
    // The type is passed beside the operation, so every case needs a string there or get would
    // throw before the check.
    auto request = build_desktop_file_request(operation, operation["type"].get<std::string>());
    ASSERT_TRUE(request.ok()) << request.error();
    // Comparing the serialized text is stricter than comparing JSON values, where an integer
    // equals a float of the same value; a changed number type would slip through.
    EXPECT_EQ(request->dump(), c.request);
  }
}

// These run the whole path from operation to executor. The type is checked first, then the
// presence of a path, and wrong value types are left to the decoder. A path of null therefore
// counts as present and fails as invalid JSON, while an absent one gets its own text. Numbers must
// be written as integers: 1e2 is refused as a range end although its value is the whole number
// 100.
TEST(FileBridgeRequest, RefusalsComeBeforeAnyFileIsTouched) {
  TempDir dir;
  // The parent folder exists, so a write that was let through would really create this file, and
  // the existence check below would notice it.
  const std::string target = (dir.path() / "made").string();
  struct Case {
    Json operation;
    std::string error;  // exact, or a prefix when it ends with ": "
  } cases[] = {
      {{{"path", target}}, "Desktop operation type is missing"},
      {{{"type", 7}, {"path", target}}, "Desktop operation type is missing"},
      {{{"type", "File_write"}, {"path", target}, {"content", ""}}, "Desktop operation type is not allowed here"},
      {{{"type", "command"}, {"path", target}}, "Desktop operation type is not allowed here"},
      {{{"type", "file_write"}, {"content", "x"}}, "File path is missing"},
      {{{"type", "file_write"}, {"path", nullptr}, {"content", "x"}}, "Invalid JSON: "},
      {{{"type", "file_write"}, {"path", target}}, "Invalid JSON: "},  // content missing
      {{{"type", "file_write"}, {"path", target}, {"content", 5}}, "Invalid JSON: "},
      {{{"type", "file_write"}, {"path", target}, {"content", "x"}, {"allowedRoot", 5}}, "Invalid JSON: "},
      {{{"type", "file_append"}, {"path", 3}, {"content", "x"}}, "Invalid JSON: "},
      {{{"type", "file_read"}, {"path", target}, {"maxFullBytes", "100"}}, "Invalid JSON: "},
      {{{"type", "file_read"}, {"path", target}, {"maxFullBytes", 1.5}}, "Invalid JSON: "},
      {{{"type", "file_read"}, {"path", target}, {"maxResultBytes", -1}}, "Invalid JSON: "},
      {{{"type", "file_read"}, {"path", target}, {"range", Json::array({-1})}}, "Invalid JSON: "},
      {{{"type", "file_read"}, {"path", target}, {"range", Json::array({1, 1e2})}}, "Invalid JSON: "},
      {{{"type", "file_read"}, {"path", target}, {"range", Json::array({1, 18446744073709551615ULL})}}, "Invalid JSON: "},
      {{{"type", "file_stat"}, {"path", Json::array({"a"})}}, "Invalid JSON: "},
      {{{"type", "file_remove"}, {"path", true}}, "Invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation.dump());
    auto result = run(c.operation);
    // The streamed text is evaluated only when the assertion fails, which is when the result holds
    // a value to dereference.
    ASSERT_FALSE(result.ok()) << dump_json(*result);
    // Decoder messages end in wording that belongs to the decoder, so these cases fix only the
    // prefix and then require that some description follows it.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(result.error().starts_with(c.error)) << result.error();
      EXPECT_GT(result.error().size(), c.error.size()) << "the decoder's description is missing";
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
    // All cases share one target, so it is checked after each of them; a single check at the end
    // could not tell which operation created it.
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  // A refusal must not leave an operation counted as active in the update gate.
  EXPECT_EQ(desktop_update_gate().snapshot().active_operations, 0u);
}

// The name in the message is the one of the internal request, not the caller's: maxFullBytes is
// reported as max_full_bytes. Absent content has become null by then, and the decoder still names
// the field. Only the name is searched for, so the wording around it may change.
TEST(FileBridgeRequest, DecodeErrorsNameTheField) {
  auto result = run({{"type", "file_read"}, {"path", "x"}, {"maxFullBytes", "100"}});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("max_full_bytes"), std::string::npos) << result.error();
  result = run({{"type", "file_write"}, {"path", "x"}});
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().find("content"), std::string::npos) << result.error();
}

// The executor is called directly here, without the step that builds requests, so the keys must
// already have their internal spelling, such as is_base64 and allowed_root.
TEST(FileBridgeRequest, ExecutorRefusesRequestsItCannotRun) {
  // A missing type and a type that is not a string give the same answer, while an unknown string
  // is repeated in the error.
  EXPECT_EQ(outcome(execute_desktop_file_request({{"path", "."}})), "error: Desktop file request is missing a type");
  EXPECT_EQ(outcome(execute_desktop_file_request({{"type", 1}, {"path", "."}})),
            "error: Desktop file request is missing a type");
  EXPECT_EQ(outcome(execute_desktop_file_request({{"type", "file_copy"}, {"path", "."}})),
            "error: Unsupported desktop file request type: file_copy");
  // A path that is not valid UTF-8 is refused whole, never passed on altered.
  TempDir dir;
  // The byte FF never occurs in valid UTF-8, though it is allowed in a Linux file name, so the
  // file system itself would not have stopped this write.
  const std::string bad = (dir.path() / "a\xFF").string();
  // Every other field is present and well typed, which leaves the path as the only reason to
  // refuse.
  auto result = execute_desktop_file_request({{"type", "file_write"}, {"path", bad}, {"content", "x"},
                                              {"is_base64", false}, {"allowed_root", nullptr}});
  ASSERT_FALSE(result.ok());
  EXPECT_TRUE(result.error().starts_with("Failed to serialize desktop file request: ")) << result.error();
  // The whole folder must be empty: looking for the bad name alone would miss a file created under
  // a repaired name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The current folder exists but is not a file, so the expected answer is a successful stat of kind
// not_file and not an error.
TEST(FileBridgeRequest, ProbeAnswersAStatOfTheCurrentFolder) {
  EXPECT_EQ(outcome(probe_desktop_file_bridge()), R"({"kind":"not_file","path":"."})");
}

TEST(FileBridgeRequest, RangeAndLimitValuesReachTheRead) {
  TempDir dir;
  const std::string path = (dir.path() / "t.txt").string();
  // Four lines of two bytes each give the sizeBytes of 8 in every answer, whatever part is
  // returned. The expected texts are raw strings, so their \n is the JSON escape, and doubled
  // braces are literal ones for fmt.
  put_file(path, "1\n2\n3\n4\n");
  // range_start 0 means the whole file, its end ignored; null limits count as absent.
  EXPECT_EQ(outcome(run({{"type", "file_read"}, {"path", path}, {"range", Json::array({0, 2})}, {"maxFullBytes", nullptr}})),
            fmt::format(R"({{"content":"1\n2\n3\n4\n","path":"{}","sizeBytes":8,"startLine":1,"totalLines":4,"truncated":false}})",
                        path));
  EXPECT_EQ(outcome(run({{"type", "file_read"}, {"path", path}, {"range", Json::array({3})}})),
            fmt::format(R"({{"content":"3\n4\n","path":"{}","sizeBytes":8,"startLine":3,"totalLines":4,"truncated":false}})",
                        path));
  EXPECT_EQ(outcome(run({{"type", "file_read"}, {"path", path}, {"range", Json::array({2, 3})}, {"maxResultBytes", 3}})),
            fmt::format(R"({{"content":"2\n3","path":"{}","sizeBytes":8,"startLine":2,"totalLines":4,"truncated":true}})",
                        path));
}

// The text "aGk=" is itself valid content and also the Base64 form of "hi", so the bytes on disk
// show which way it was taken.
TEST(FileBridgeRequest, OnlyTheBooleanTrueDecodesBase64) {
  TempDir dir;
  const std::string path = (dir.path() / "b.txt").string();
  ASSERT_EQ(outcome(run({{"type", "file_write"}, {"path", path}, {"content", "aGk="}, {"isBase64", "true"}})),
            R"({"ok":true})");
  EXPECT_EQ(file_bytes(path), "aGk=");
  // Writing to the same path again also shows that the two decoded bytes replace the earlier four
  // completely.
  ASSERT_EQ(outcome(run({{"type", "file_write"}, {"path", path}, {"content", "aGk="}, {"isBase64", true}})),
            R"({"ok":true})");
  EXPECT_EQ(file_bytes(path), "hi");
}

}  // namespace
}  // namespace vaxo
