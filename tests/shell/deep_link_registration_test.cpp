// Scheme registration with a stand-in `xdg-mime` first on PATH that records
// its arguments: the desktop entry written, the call made, and the failures.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fixtures/file_contents.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/deep_link_registration.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;

// PATH set for one test, restored after it.
class ScopedPath {
 public:
  // Replaces the whole value rather than adding to it, so a lookup through PATH sees just the
  // folder a test names and a real xdg-mime on the machine stays out of reach.
  explicit ScopedPath(const std::string& value) {
    // Copied into a string before setenv runs, because the pointer from getenv may not stay valid
    // once the variable changes.
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

class SchemeRegistrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(dir_.path() / "empty");
  }
  // A stand-in xdg-mime that records its arguments, one a line, and ends with `status`.
  void stand_in(int status) {
    const fs::path script = dir_.path() / "bin" / "xdg-mime";
    // The stream is a temporary, so the script is closed at the end of the statement; a file still
    // open for writing could not be executed. The `>` truncates, so the record holds the last call
    // alone, and its existence proves that the script ran.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record().string() << "'\nexit " << status
                          << "\n";
    // A file made by ofstream has no execute bit, and without one the script could not be started.
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path record() { return dir_.path() / "xdg-mime.args"; }
  // Fills in everything but the entry's name and the default-handler policy, which keep their
  // defaults unless a test sets them.
  SchemeRegistration registration(std::string executable = "/opt/vaxo/vaxo_security_desktop") {
    SchemeRegistration r;
    r.applications = dir_.path() / "data" / "applications";
    r.entry = DesktopEntry{"Orvane Dazorari Desktop", std::move(executable), {"vevozir"}};
    return r;
  }

  TempDir dir_;
};

TEST_F(SchemeRegistrationTest, WritesTheEntryAndMakesItTheDefaultHandler) {
  stand_in(0);
  ScopedPath path((dir_.path() / "bin").string());
  // The space in the path makes the expected Exec line show the quoting; the `%u` must stay
  // outside the quotes.
  auto done = register_scheme_handler(registration("/opt/my apps/vaxo"), "vevozir");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(file_bytes(dir_.path() / "data" / "applications" / "com.vaxo.security.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Orvane Dazorari Desktop\n"
            "Exec=\"/opt/my apps/vaxo\" %u\n"
            "Icon=com.vaxo.security\n"
            "Terminal=false\n"
            "NoDisplay=false\n"
            "Categories=Network;\n"
            "MimeType=x-scheme-handler/vevozir;\n");
  // The entry is passed by its file name, not by its path.
  EXPECT_EQ(file_bytes(record()), "default\ncom.vaxo.security.desktop\nx-scheme-handler/vevozir\n");
  // Nothing but the entry is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "data" / "applications"), fs::directory_iterator()), 1);
}

// The three blocks share one folder and depend on their order: the last one clears away what the
// first two left.
TEST_F(SchemeRegistrationTest, FailuresSayWhy) {
  {
    // The scope ends with the block, so the next one starts from the original PATH.
    ScopedPath path((dir_.path() / "empty").string());
    auto done = register_scheme_handler(registration(), "vevozir");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "xdg-mime was not found");
    // The entry is written before the helper runs.
    EXPECT_TRUE(fs::exists(dir_.path() / "data" / "applications" / "com.vaxo.security.desktop"));
  }
  {
    stand_in(3);
    ScopedPath path((dir_.path() / "bin").string());
    auto done = register_scheme_handler(registration(), "vevozir");
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "xdg-mime exited with status 3");
  }
  {
    stand_in(0);
    ScopedPath path((dir_.path() / "bin").string());
    // The entry written by the blocks above has to go first, since create_directories fails where
    // a regular file has the name. The folder put in its place then makes the write fail.
    fs::remove(dir_.path() / "data" / "applications" / "com.vaxo.security.desktop");
    fs::create_directories(dir_.path() / "data" / "applications" / "com.vaxo.security.desktop");
    fs::remove(record());
    auto done = register_scheme_handler(registration(), "vevozir");
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find("cannot write"), std::string::npos) << done.error();
    EXPECT_FALSE(fs::exists(record())) << "xdg-mime ran without an entry";
  }
}

// A development build beside an installed program: its own entry, and the
// handler only when nobody else holds it.
TEST_F(SchemeRegistrationTest, ADevelopmentEntryNeverTakesAnotherEntrysHandler) {
  const fs::path applications = dir_.path() / "data" / "applications";
  // One state of the machine before the registration, and whether the handler may be set in it.
  struct Case {
    const char* what;
    const char* current_default;  // what `xdg-mime query default` prints
    bool sets_default;
  } cases[] = {
      {"no handler yet", "", true},
      {"the installed program handles links", "com.vaxo.security.desktop\n", false},
      {"this development entry already handles them", "com.vaxo.security.development.desktop\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the development entry of the previous round, so the check for `Exec=` sees a newly
    // written one.
    fs::remove_all(applications);
    fs::create_directories(applications);
    std::ofstream(applications / "com.vaxo.security.desktop") << "the installed program's entry";
    const fs::path script = dir_.path() / "bin" / "xdg-mime";
    // A `query` call prints the scripted default and leaves before the recording, so the record
    // exists exactly when a call that changes something was made.
    std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = query ]; then printf '" << c.current_default
                          << "'; exit 0; fi\nprintf '%s\\n' \"$@\" > '" << record().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::remove(record());
    ScopedPath path((dir_.path() / "bin").string());

    SchemeRegistration r = registration();
    r.entry_name = std::string(kDevelopmentDesktopEntryName);
    r.default_only_when_unset = true;
    // Leaving the handler to another entry counts as success: the call succeeds in all three cases
    // and the development entry is written each time.
    auto done = register_scheme_handler(r, "vevozir");
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(file_bytes(applications / "com.vaxo.security.desktop"), "the installed program's entry");
    EXPECT_NE(file_bytes(applications / "com.vaxo.security.development.desktop").find("Exec="), std::string::npos);
    if (c.sets_default)
      EXPECT_EQ(file_bytes(record()), "default\ncom.vaxo.security.development.desktop\nx-scheme-handler/vevozir\n");
    else
      EXPECT_FALSE(fs::exists(record()));
  }
#ifdef VAXO_DEVELOPMENT
  // This build registers that way.
  SchemeRegistration own = own_scheme_registration(applications, DesktopEntry{"n", "/x", {"vevozir"}});
  EXPECT_EQ(own.entry_name, kDevelopmentDesktopEntryName);
  EXPECT_TRUE(own.default_only_when_unset);
#endif
}

// Two layers of escaping add up. A quote first becomes `\"` for the quoted argument, then its
// backslash is doubled for the string value, giving `\\"`; one backslash in a path therefore ends
// up as four.
TEST(DesktopExecArgument, QuotesAndEscapesAsTheFormatWants) {
  struct Case {
    const char* argument;
    const char* written;
  } cases[] = {
      {"/usr/bin/vaxo", R"("/usr/bin/vaxo")"},
      {"/opt/my apps/vaxo", R"("/opt/my apps/vaxo")"},
      {"/opt/\"q\"/$HOME/`x`", R"("/opt/\\"q\\"/\\$HOME/\\`x\\`")"},
      {"/opt/100%/vaxo", R"("/opt/100%%/vaxo")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/new\nline", R"("/opt/new\nline")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
}

}  // namespace
}  // namespace vaxo
