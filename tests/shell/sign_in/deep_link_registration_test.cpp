// Scheme registration with a stand-in `xdg-mime` first on PATH that records
// its arguments: the desktop entry written, the call made, and the failures.
// Then the real xdg-utils and GLib launchers opening a link through the entry.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fixtures/child_process.hpp"
#include "fixtures/file_contents.hpp"
#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "shell/sign_in/deep_link_registration.hpp"

namespace vaxo {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;

// PATH set for one test, restored after it.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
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
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record().string() << "'\nexit " << status
                          << "\n";
    fs::permissions(script, fs::perms::owner_all);
  }
  fs::path record() { return dir_.path() / "xdg-mime.args"; }
  SchemeRegistration registration(std::string executable = "/opt/vaxo/vaxo_security_desktop") {
    SchemeRegistration r;
    r.applications = dir_.path() / "data" / "applications";
    r.entry = DesktopEntry{"Orvane Dazorari", std::move(executable), {"vevozir"}, "com.vaxo.security"};
    return r;
  }

  TempDir dir_;
};

TEST_F(SchemeRegistrationTest, WritesTheEntryAndMakesItTheDefaultHandler) {
  stand_in(0);
  ScopedPath path((dir_.path() / "bin").string());
  auto done = register_scheme_handler(registration("/opt/my apps/vaxo"), "vevozir");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(file_bytes(dir_.path() / "data" / "applications" / "com.vaxo.security.desktop"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Orvane Dazorari\n"
            "Exec=\"/opt/my apps/vaxo\" %u\n"
            "Icon=com.vaxo.security\n"
            "Terminal=false\n"
            "NoDisplay=false\n"
            "Categories=Network;\n"
            "MimeType=x-scheme-handler/vevozir;\n"
            "StartupWMClass=com.vaxo.security\n");
  EXPECT_EQ(file_bytes(record()), "default\ncom.vaxo.security.desktop\nx-scheme-handler/vevozir\n");
  // Nothing but the entry is left in the folder (no temporary file).
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "data" / "applications"), fs::directory_iterator()), 1);
}

TEST_F(SchemeRegistrationTest, FailuresSayWhy) {
  {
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
    fs::remove_all(applications);
    fs::create_directories(applications);
    std::ofstream(applications / "com.vaxo.security.desktop") << "the installed program's entry";
    const fs::path script = dir_.path() / "bin" / "xdg-mime";
    std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = query ]; then printf '" << c.current_default
                          << "'; exit 0; fi\nprintf '%s\\n' \"$@\" > '" << record().string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::remove(record());
    ScopedPath path((dir_.path() / "bin").string());

    SchemeRegistration r = registration();
    r.entry_name = std::string(kDevelopmentDesktopEntryName);
    r.default_only_when_unset = true;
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
  SchemeRegistration own = own_scheme_registration(applications, DesktopEntry{"n", "/x", {"vevozir"}, {}});
  EXPECT_EQ(own.entry_name, kDevelopmentDesktopEntryName);
  EXPECT_TRUE(own.default_only_when_unset);
#endif
  // The entry is named after the windows' class, which it names for docks.
  SchemeRegistration own_entry = own_scheme_registration(applications, DesktopEntry{"n", "/x", {"vevozir"}, {}});
  EXPECT_EQ(own_entry.entry_name, own_entry.entry.wm_class + ".desktop");
}

TEST(DesktopExecArgument, QuotesOnlyWhatHoldsAReservedCharacter) {
  struct Case {
    const char* argument;
    const char* written;
  } cases[] = {
      {"/usr/bin/vaxo", "/usr/bin/vaxo"},
      {"/opt/vaxo-1.2_x+y=z,@/bin", "/opt/vaxo-1.2_x+y=z,@/bin"},
      {"/opt/100%/vaxo", "/opt/100%%/vaxo"},
      {"", R"("")"},
      {"/opt/my apps/vaxo", R"("/opt/my apps/vaxo")"},
      {"/opt/tab\there", "\"/opt/tab\\there\""},
      {"/opt/it's", R"("/opt/it's")"},
      {"/opt/a&b;c|d", R"("/opt/a&b;c|d")"},
      {"/opt/<x>~(y)*?#", R"("/opt/<x>~(y)*?#")"},
      {"/opt/\"q\"/$HOME/`x`", R"("/opt/\\"q\\"/\\$HOME/\\`x\\`")"},
      {"/opt/50% off/vaxo", R"("/opt/50%% off/vaxo")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/new\nline", R"("/opt/new\nline")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
}

// A link opened by the desktop's own launchers reaches the program the entry
// names, with the link as its one argument: xdg-open in its generic mode (no
// desktop detected: it splits Exec at spaces and reads no quotes, so the
// plain form matters) and GLib's launcher (`gio open`, which reads the quoted
// form). The program is a stand-in script that records its arguments. The
// handler is set by the real xdg-mime, in folders of the test's own.
TEST(DesktopLaunchers, OpenALinkThroughTheRegisteredEntry) {
  using namespace std::chrono_literals;
  TempDir dir;
  const fs::path home = dir.path();
  test::ScopedEnv env;
  env.set("HOME", home.string());
  env.set("XDG_DATA_HOME", (home / "data").string());
  env.set("XDG_CONFIG_HOME", (home / "config").string());
  env.set("XDG_DATA_DIRS", (home / "system").string());
  // Nothing tells xdg-utils which desktop runs: its generic mode.
  for (const char* name : {"XDG_CURRENT_DESKTOP", "DE", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                           "GNOME_DESKTOP_SESSION_ID", "MATE_DESKTOP_SESSION_ID", "LXQT_SESSION_CONFIG"})
    env.set(name, std::nullopt);
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
  env.set("BROWSER", "/bin/false");  // a failed handler must not be hidden by a browser
  // The generic mode opens links only where a display is named; it never connects to it.
  if (!std::getenv("DISPLAY")) env.set("DISPLAY", ":73");

  const std::string link = "vevozir://auth?token=" + std::string(64, 'a') +
                           "&desktop_state=b&origin=https%3A%2F%2Fapp.example%2F";
  struct Case {
    const char* what;
    const char* folder;  // where the program lives, under the test folder
    std::vector<std::string> opener;
  } cases[] = {
      {"xdg-open, plain path", "bin", {"/usr/bin/xdg-open"}},
      {"gio open, plain path", "bin", {"/usr/bin/gio", "open"}},
      {"gio open, a path with a space", "my apps", {"/usr/bin/gio", "open"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path record = home / "program.args";
    fs::remove(record);
    fs::create_directories(home / c.folder);
    const fs::path program = home / c.folder / "vaxo";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << ".part' && mv '"
                           << record.string() << ".part' '" << record.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);

    SchemeRegistration r;
    r.applications = home / "data" / "applications";
    r.entry = DesktopEntry{"Orvane Dazorari", program.string(), {"vevozir"}, "com.vaxo.security"};
    auto registered = register_scheme_handler(r, "vevozir");
    ASSERT_TRUE(registered) << registered.error();

    std::vector<std::string> argv = c.opener;
    argv.push_back(link);
    test::Child opener(argv, {}, home / "opener.log");
    ASSERT_GT(opener.pid(), 0);
    auto status = opener.wait_exit(test::Clock::now() + 30s);
    ASSERT_TRUE(status) << "the opener did not end";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << *status << "\n" << test::read_file(home / "opener.log") << file_bytes(r.applications / r.entry_name);
    // gio returns once the program is started; xdg-open once it ended.
    const auto deadline = test::Clock::now() + 10s;
    while (!fs::exists(record) && test::Clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(record)) << test::read_file(home / "opener.log");
    EXPECT_EQ(file_bytes(record), link + "\n");
  }
}

}  // namespace
}  // namespace vaxo
