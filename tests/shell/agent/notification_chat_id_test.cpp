// The chat-identifier check and the development-folder rule, as tables.

#include <gtest/gtest.h>

#include <string>

#include "shell/agent/notifications.hpp"

namespace vaxo {
namespace {

// The length limit counts bytes, not characters: 128 two-byte letters make 256 bytes and pass,
// while one "x" more makes 257 and fails. Only the exact names "." and ".." are refused, so "..."
// passes.
TEST(ChatId, ValidAndInvalidIdentifiers) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"chat-42", true},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {std::string(128, '\xc3') + std::string(), false},  // not UTF-8
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {"a/b", false},
      {"a#b", false},
      {"a?b", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},   // U+0085
      {"\xc2\x9f", false},    // U+009F
      {"\xc2\xa0", true},     // U+00A0, the first allowed above the controls
      {"\xc3\xa9", true},     // U+00E9
      {"\xe6\x97\xa5\xf0\x9f\x98\x80", true},
      // 256 bytes of two-byte letters pass; one more byte does not.
      {[] { std::string s; for (int i = 0; i < 128; ++i) s += "\xc3\xa9"; return s; }(), true},
      {[] { std::string s = "x"; for (int i = 0; i < 128; ++i) s += "\xc3\xa9"; return s; }(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_chat_id(c.id), c.valid) << "\"" << c.id << "\" (" << c.id.size() << " bytes)";
  }
}

// The file name is dropped and the last two folder names must be target followed by release or
// debug. Whole names are compared, so "mytarget/release" and "target/releases" fail, and
// "target/release/bin" fails because its last two are release and bin. Backslashes separate as
// well, and a doubled slash counts as one.
TEST(DevelopmentBuildFolder, ComponentWiseSuffix) {
  struct Case {
    const char* executable;
    bool development;
  } cases[] = {
      {"/home/u/app/target/release/vaxo", true},
      {"/home/u/app/target/debug/vaxo", true},
      {"/home/u/app/target//debug/vaxo", true},
      {"C:\\app\\target\\release\\vaxo.exe", true},
      {"/home/u/app/mytarget/release/vaxo", false},
      {"/home/u/app/target/releases/vaxo", false},
      {"/home/u/app/target/release/bin/vaxo", false},
      {"/home/u/app/release/vaxo", false},
      {"/usr/bin/vaxo", false},
      {"vaxo", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_development_build_folder(c.executable), c.development) << c.executable;
}

}  // namespace
}  // namespace vaxo
