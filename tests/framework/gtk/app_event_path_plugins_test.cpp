// The "app", "event" and "path" commands from a real page, with real folders
// and the page's own listeners.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "fixtures/scoped_env.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/test_admission.hpp"
#include "fixtures/webview_app.hpp"
#include "framework/plugins/app_plugin.hpp"
#include "framework/plugins/path_plugin.hpp"
#include "platform/self_process.hpp"

namespace vaxo {
namespace {

// Gives each test a blank page in the shared harness, which is reset before and after so that one
// test's listeners or admission rule do not reach the next. The helpers build on call(): answer()
// expects success, error() expects a refusal, and eval() runs any script body in the same page.
struct CorePageTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  // Empty until SetUp has opened the window. A failed assertion there keeps the test body from
  // running, so the helpers dereference it without a check.
  std::optional<WindowHandle> main;

  void SetUp() override {
    h.reset();
    auto opened = h.open_blank_main();
    ASSERT_TRUE(opened) << opened.error();
    main = *opened;
  }
  void TearDown() override { h.reset(); }

  Result<Json> call(const std::string& command, const Json& args = Json::object()) {
    // Name and arguments are pasted into the script as JSON text, which quotes and escapes them as
    // JavaScript literals. The await makes the result the command's own answer, and a rejected
    // promise comes back as the error.
    return h.eval(*main, "return await window.__DESKTOP__.invoke(" + dump_json(Json(command)) + ", " + dump_json(args) + ");");
  }
  Json answer(const std::string& command, const Json& args = Json::object()) {
    auto r = call(command, args);
    EXPECT_TRUE(r) << command << " " << args.dump() << ": " << (r ? "" : r.error());
    return r ? *r : Json("<failed>");
  }
  std::string error(const std::string& command, const Json& args = Json::object()) {
    auto r = call(command, args);
    EXPECT_FALSE(r) << command << " " << args.dump() << " answered " << (r ? r->dump() : "");
    // An unexpected success yields an empty text, so a comparison with the expected message fails
    // too.
    return r ? "" : r.error();
  }
  Json eval(const std::string& body) {
    auto r = h.eval(*main, body);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : Json();
  }
};

using test::ScopedEnv;

TEST_F(CorePageTest, AppAnswersFromTheConfiguration) {
  const struct {
    const char* command;
    Json expected;
  } cases[] = {
      {"version", "0.0.0"},
      {"name", "Desktop Test"},
      {"identifier", "com.vaxo.security.test"},
      {"toolkit_version", "0.0.1"},
      {"supports_multiple_windows", true},
      {"bundle_type", nullptr},  // the test runs from the build tree
  };
  for (const auto& c : cases) EXPECT_EQ(answer(std::string("plugin:app|") + c.command), c.expected) << c.command;
  // Ending the program is not offered to the page: the name is answered as an unknown command.
  EXPECT_EQ(error("plugin:app|exit"), "Command exit not found");
}

// The answer is "prefix" only when the folder that directly holds the executable is the recorded
// one, however either path is spelled. Only folders are created here, so the executables named in
// the cases do not exist on disk.
TEST(BundleType, OnlyTheRecordedInstallFolder) {
  TempDir dir;
  namespace fs = std::filesystem;
  fs::create_directories(dir.path() / "prefix" / "bin");
  fs::create_directories(dir.path() / "build");
  // Makes linked/bin and prefix/bin the same folder under two spellings, so comparing the path
  // texts alone would miss the match.
  fs::create_directory_symlink(dir.path() / "prefix", dir.path() / "linked");
  const std::string bindir = (dir.path() / "prefix" / "bin").string();
  const struct {
    std::string executable;
    std::string bindir;
    // Near misses matter as much as matches: "bin2" begins with the text "bin", "bin/sub" lies
    // below the folder and "prefix/app" above it. None of them may count as installed.
    std::optional<std::string> expected;
  } cases[] = {
      {bindir + "/vaxo_security_desktop", bindir, "prefix"},
      {(dir.path() / "linked/bin/vaxo_security_desktop").string(), bindir, "prefix"},  // through a link
      {(dir.path() / "prefix/bin/../bin/app").string(), bindir + "/", "prefix"},
      {(dir.path() / "build/vaxo_security_desktop").string(), bindir, std::nullopt},
      {bindir + "/sub/vaxo_security_desktop", bindir, std::nullopt},
      {(dir.path() / "prefix/bin2/app").string(), bindir, std::nullopt},
      {(dir.path() / "prefix/app").string(), bindir, std::nullopt},
      {"", bindir, std::nullopt},
      {bindir + "/app", "", std::nullopt},  // no install rules recorded
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_type_of(c.executable, c.bindir), c.expected) << c.executable;
}

// Follows one list, window.heard, through the whole test. It lives on the page's window object, so
// it survives from one eval to the next: two entries after the first emits, still two while "ping"
// is removed, three once it is registered again, and three to the end.
TEST_F(CorePageTest, PageEventsReachAdmittedListenersOnly) {
  std::vector<std::string> program_heard;
  h.app().listen("ping", [&](const std::string& payload) { program_heard.push_back(payload); });
  eval(R"JS(
    window.heard = [];
    window.offPing = await window.__DESKTOP__.event.listen("ping", e => window.heard.push(e));
    await window.__DESKTOP__.event.listen("other", e => window.heard.push(e));
  )JS");
  EXPECT_EQ(answer("plugin:event|emit", {{"event", "ping"}, {"payload", {{"n", 1}, {"s", "é"}}}}), nullptr);
  // No payload is given, so the listener must receive null rather than an event without that
  // member.
  EXPECT_EQ(answer("plugin:event|emit_to", {{"target", "main"}, {"event", "other"}}), nullptr);
  EXPECT_EQ(answer("plugin:event|emit", {{"event", "nobody-listens"}, {"payload", 3}}), nullptr);
  // Events travel ahead of the answer, so they are in by the time it is.
  EXPECT_EQ(eval("return window.heard;"), (Json{{{"event", "ping"}, {"payload", {{"n", 1}, {"s", "é"}}}},
                                               {{"event", "other"}, {"payload", nullptr}}}));
  EXPECT_TRUE(program_heard.empty()) << "a page's event never reaches the program's listeners";

  // The app group's listener pair works on the same listeners.
  EXPECT_EQ(answer("plugin:app|remove_listener", {{"event", "ping"}}), nullptr);
  // "ping" has no registration at this point, so the emit succeeds but the count stays at 2.
  answer("plugin:event|emit", {{"event", "ping"}, {"payload", 2}});
  EXPECT_EQ(eval("return window.heard.length;"), 2);
  // Only the registration is renewed. The handler the page passed to listen() earlier is still in
  // place and receives payload 3.
  EXPECT_EQ(answer("plugin:app|register_listener", {{"event", "ping"}}), nullptr);
  answer("plugin:event|emit", {{"event", "ping"}, {"payload", 3}});
  EXPECT_EQ(eval("return window.heard.at(-1);"), (Json{{"event", "ping"}, {"payload", 3}}));

  // A page whose document may no longer listen gets nothing, though it may emit.
  h.set_admission([](std::string_view label, std::string_view key, std::string_view url) -> Status {
    // Refuses this one key and leaves the others to the usual test rule. The page's listeners were
    // registered before the change, so the unchanged count below shows that admission is asked
    // again at delivery, not just when listening starts.
    if (key == "plugin:event|listen") return err(not_allowed_by_acl(key));
    return test_admission_check(label, key, url);
  });
  answer("plugin:event|emit", {{"event", "ping"}, {"payload", 4}});
  answer("plugin:event|emit_to", {{"target", "main"}, {"event", "ping"}, {"payload", 5}});
  EXPECT_EQ(eval("return window.heard.length;"), 3);

  // The stricter admission rule is still active here, but it blocks only listen, so these calls
  // reach their own argument checks.
  const struct {
    const char* command;
    Json args;
    const char* error;
  } refusals[] = {
      {"plugin:event|emit_to", {{"target", "nope"}, {"event", "ping"}}, "window not found: nope"},
      {"plugin:event|emit", {{"payload", 1}}, "Command emit is missing the required argument \"event\""},
      {"plugin:event|emit", {{"event", "two words"}},
       "Invalid argument \"event\" for command emit: an event name is 1 to 256 letters, digits, \"-\", \"/\", \":\" or \"_\""},
      {"plugin:event|unlisten", {{"event", ""}},
       "Invalid argument \"event\" for command unlisten: an event name is 1 to 256 letters, digits, \"-\", \"/\", \":\" or \"_\""},
      {"plugin:app|register_listener", {{"event", 7}},
       "Invalid argument \"event\" for command register_listener: expected a string, found integer"},
      {"plugin:event|emit_to", {{"event", "ping"}}, "Command emit_to is missing the required argument \"target\""},
  };
  for (const auto& r : refusals) EXPECT_EQ(error(r.command, r.args), r.error) << r.command << " " << r.args.dump();
}

// A name that is not a string is refused, never coerced into another name:
// neither an event nor a command.
TEST_F(CorePageTest, TheBridgeRefusesNamesThatAreNotStrings) {
  // settle() turns a resolved or a rejected promise into a plain value, so one refusal does not
  // end the script and all five results return together. The final emit uses the text "5": had
  // listen(5) been coerced to that name, its handler would have run and heard would be 1.
  Json out = eval(R"JS(
    const D = window.__DESKTOP__;
    const settle = (p) => p.then((ok) => ({ ok: ok === undefined ? null : String(ok) }), (err) => ({ err }));
    window.heard = [];
    const results = {
      listenNumber: await settle(D.event.listen(5, (e) => window.heard.push(e))),
      listenArray: await settle(D.event.listen(["a"], () => {})),
      listenNoHandler: await settle(D.event.listen("ping", 5)),
      invokeNumber: await settle(D.invoke(5, {})),
      invokeMissing: await settle(D.invoke()),
    };
    await D.invoke("plugin:event|emit", { event: "5", payload: 1 });
    results.heard = window.heard.length;
    return results;
  )JS");
  EXPECT_EQ(out["listenNumber"], (Json{{"err", "Invalid argument \"event\" for command listen: expected a string, found integer"}}));
  EXPECT_EQ(out["listenArray"], (Json{{"err", "Invalid argument \"event\" for command listen: expected a string, found sequence"}}));
  EXPECT_EQ(out["listenNoHandler"], (Json{{"err", "handler must be a function"}}));
  EXPECT_EQ(out["invokeNumber"], (Json{{"err", "invalid IPC call: the command name is not a string"}}));
  EXPECT_EQ(out["invokeMissing"], (Json{{"err", "invalid IPC call: the command name is not a string"}}));
  EXPECT_EQ(out["heard"], 0);
}

TEST_F(CorePageTest, PathCommandsFromThePage) {
  // resolve starts from the working folder of the program, so the expected path is built from it:
  // "x" then "../y" cancel to cwd + "/y".
  const std::string cwd = own_working_folder();
  // join and resolve treat a later absolute part differently. join keeps what came before, so "a",
  // "b/../c" and "/d/" give "a/c/d"; resolve starts over at it, so "x" is dropped and "/abs/z"
  // remains. A null ext counts as not given, and extname takes only the last suffix, without its
  // dot.
  const struct {
    const char* command;
    Json args;
    Json expected;
  } cases[] = {
      {"join", {{"paths", {"a", "", "b/../c", "/d/"}}}, "a/c/d"},
      {"resolve", {{"paths", {"x", "../y"}}}, cwd + "/y"},
      {"resolve", {{"paths", {"x", "/abs", "z"}}}, "/abs/z"},
      {"normalize", {{"path", "/a//./b/../c/"}}, "/a/c"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", ".txt"}}, "c"},
      {"basename", {{"path", "/a/b/c.txt"}, {"ext", nullptr}}, "c.txt"},
      {"extname", {{"path", "/a/b/c.tar.gz"}}, "gz"},
      {"is_absolute", {{"path", "a/b"}}, false},
      {"is_absolute", {{"path", "/a"}}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(std::string("plugin:path|") + c.command, c.args), c.expected) << c.command << c.args.dump();

  // One bad element refuses the whole array, and the message then names that element's type:
  // "integer" for the 1 in {"a", 1}.
  const struct {
    const char* command;
    Json args;
    const char* error;
  } refusals[] = {
      {"join", {{"paths", "a/b"}}, "Invalid argument \"paths\" for command join: expected an array of strings, found string"},
      {"resolve", {{"paths", {"a", 1}}}, "Invalid argument \"paths\" for command resolve: expected an array of strings, found integer"},
      {"dirname", Json::object(), "Command dirname is missing the required argument \"path\""},
      {"basename", {{"path", "a"}, {"ext", 1}}, "Invalid argument \"ext\" for command basename: expected a string, found integer"},
      {"resolve_directory", {{"directory", "nowhere"}}, "unknown directory: nowhere"},
  };
  for (const auto& r : refusals)
    EXPECT_EQ(error(std::string("plugin:path|") + r.command, r.args), r.error) << r.command << r.args.dump();
}

TEST_F(CorePageTest, DirectoriesFollowTheXdgRules) {
  TempDir dir;
  const std::string root = dir.path().string();
  std::filesystem::create_directories(dir.path() / "config");
  {
    // The inner scope closes the file, which flushes it, before any command reads it. $HOME is
    // written literally and must be expanded on reading, giving root + "/home/Papers".
    std::ofstream dirs(dir.path() / "config" / "user-dirs.dirs");
    dirs << "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\nXDG_DOWNLOAD_DIR=\"" << root << "/dl\"\n";
  }
  ScopedEnv env;
  env.set("HOME", root + "/home");
  env.set("XDG_CONFIG_HOME", root + "/config");
  env.set("XDG_DATA_HOME", root + "/data");
  env.set("XDG_CACHE_HOME", "relative/cache");  // not absolute: the default under $HOME
  // nullopt removes the variable, so the "state" case must fall back to .local/state under the
  // home folder, and "temp" likewise to /tmp.
  env.set("XDG_STATE_HOME", std::nullopt);
  env.set("XDG_RUNTIME_DIR", root + "/run");
  env.set("TMPDIR", std::nullopt);

  const std::string home = root + "/home";
  const std::string id = "com.vaxo.security.test";
  // The app folders are the matching base folder plus the identifier, so each follows its own
  // variable: appCache lands under home because the relative cache setting is ignored. appLog sits
  // below the state folder with "logs" added.
  const struct {
    const char* directory;
    std::string expected;
  } cases[] = {
      {"home", home},
      {"data", root + "/data"},
      {"config", root + "/config"},
      {"cache", home + "/.cache"},
      {"state", home + "/.local/state"},
      {"runtime", root + "/run"},
      {"temp", "/tmp"},
      {"documents", home + "/Papers"},
      {"downloads", root + "/dl"},
      // A user folder that user-dirs.dirs does not set has its usual name under home.
      {"desktop", home + "/Desktop"},
      {"music", home + "/Music"},
      {"pictures", home + "/Pictures"},
      {"videos", home + "/Videos"},
      {"public", home + "/Public"},
      {"templates", home + "/Templates"},
      {"fonts", root + "/data/fonts"},
      {"appData", root + "/data/" + id},
      {"appConfig", root + "/config/" + id},
      {"appCache", home + "/.cache/" + id},
      {"appLog", home + "/.local/state/" + id + "/logs"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer("plugin:path|resolve_directory", {{"directory", c.directory}}), c.expected) << c.directory;

  // The runtime folder has no default, so without its variable the command fails. The changed
  // answer also shows that the environment is read at each call, not once at start.
  env.set("XDG_RUNTIME_DIR", std::nullopt);
  EXPECT_EQ(error("plugin:path|resolve_directory", {{"directory", "runtime"}}),
            "the runtime folder is not defined on this system");

  // The program's own folders need an identifier that names exactly one folder.
  for (const char* bad : {"", ".", "..", "a/b"})
    EXPECT_FALSE(resolve_directory("appData", bad)) << '"' << bad << '"';
  // The plain data folder does not contain the identifier, so an empty one is no obstacle here.
  // For appData it would name the shared data folder itself, and ".." its parent.
  EXPECT_TRUE(resolve_directory("data", ""));
}

}  // namespace
}  // namespace vaxo
