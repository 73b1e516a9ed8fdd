// Revealing an item: a stand-in file manager on a private bus shows it, and
// when none answers, the item's folder goes to the opener. Also from a page.

#include "framework/plugins/file_manager.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "page_fixture.hpp"
#include "fixtures/private_bus.hpp"
#include "fixtures/private_bus.hpp"
#include "fixtures/temp_dir.hpp"
#include "framework/plugins/opener.hpp"
#include "platform/glib_ref.hpp"

namespace vaxo {
namespace {

// Checks which of two routes reveal_item_in_dir takes: a ShowItems call on the bus, or an open
// request for the parent folder. Each test puts a recording double at the end of both routes,
// triggers a reveal directly or through the page's invoke, then compares the two records. The bus
// address passed in the options picks the bus for the direct calls, while the page test depends on
// the session bus. The last test covers the neighbouring open_url command, whose bad arguments
// must never reach the opener.
constexpr const char* kFileManagerXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// A stand-in file manager that records the URIs it is asked to show, or
// refuses every call.
class StandInFileManager {
 public:
  StandInFileManager(const std::string& address, bool refuse)
      : service_(address, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", kFileManagerXml, refuse) {}
  bool owns_name() const { return service_.owns_name(); }
  // Decodes the recorded calls afresh each time, giving one inner list of URIs per ShowItems call,
  // in the order the service returns them.
  std::vector<std::vector<std::string>> calls() {
    std::vector<std::vector<std::string>> out;
    for (auto& call : service_.calls()) {
      std::vector<std::string> uris;
      GVariantIter* iter = nullptr;
      const gchar* startup = nullptr;
      // The format must cover the whole (ass) tuple, so the startup id is read although it goes
      // unused. "as" allocates an iterator that has to be freed below, while "&s" only borrows
      // text owned by the call's parameters.
      g_variant_get(call.parameters.get(), "(as&s)", &iter, &startup);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
      g_variant_iter_free(iter);
      out.push_back(std::move(uris));
    }
    return out;
  }

 private:
  StandInService service_;
};

// What the opener was asked to open.
struct OpenedUris {
  // Guards uris, so the opener callback may run on a different thread from the test that reads the
  // list.
  std::mutex mutex;
  std::vector<std::string> uris;
  // Declared last because the callback captures this and uses both members above: they are built
  // before it and destroyed after it.
  OpenerOverride opener{[this](const std::string& uri) -> Status {
    std::lock_guard lock(mutex);
    uris.push_back(uri);
    return {};
  }};
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return uris;
  }
};

TEST(RevealItemInDir, TheFileManagerShowsTheItemOrItsFolderIsOpened) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempDir dir;
  const auto item = dir.path() / "r\xC3\xA9port 1.txt";
  std::ofstream(item) << "x";
  // The name holds a two-byte UTF-8 letter and a space, so the URI must escape byte by byte: C3 A9
  // becomes %C3%A9 and the space becomes %20.
  const std::string item_uri = "file://" + dir.path().string() + "/r%C3%A9port%201.txt";
  // The folder is expected without a trailing slash. Its path is inserted unescaped, which holds
  // only while the temporary path needs no escaping.
  const std::string folder_uri = "file://" + dir.path().string();
  // Nothing creates a socket at this path, so connecting to it fails.
  const std::string no_bus = "unix:path=" + (dir.path() / "no-bus").string();

  enum class Manager { Shows, Refuses, Absent };
  struct Case {
    const char* name;
    Manager manager;
    std::string address;
    std::vector<std::string> shown;
    std::vector<std::string> opened;
  };
  const Case cases[] = {
      {"a file manager shows it", Manager::Shows, bus.address(), {item_uri}, {}},
      {"the file manager refuses", Manager::Refuses, bus.address(), {}, {folder_uri}},
      {"no file manager on the bus", Manager::Absent, bus.address(), {}, {folder_uri}},
      {"no bus at all", Manager::Absent, no_bus, {}, {folder_uri}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StandInFileManager> manager;
    if (c.manager != Manager::Absent) {
      manager.emplace(bus.address(), c.manager == Manager::Refuses);
      ASSERT_TRUE(manager->owns_name());
    }
    OpenedUris opened;
    FileManagerOptions options;
    options.bus_address = c.address;
    Status revealed = reveal_item_in_dir(item.string(), options);
    EXPECT_TRUE(revealed) << revealed.error();
    std::vector<std::string> shown;
    // front() on an empty vector is undefined, so shown stays empty when nothing was recorded,
    // which is what the refusing and absent cases expect.
    if (manager && !manager->calls().empty()) shown = manager->calls().front();
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(opened.get(), c.opened);
  }
}

TEST(RevealItemInDir, PathsThatCannotBeShown) {
  PrivateBus bus;
  StandInFileManager manager(bus.address(), false);
  OpenedUris opened;
  FileManagerOptions options{bus.address(), std::chrono::milliseconds(5000)};
  struct Case {
    std::string path;
    std::string error;
  };
  // The explicit length 8 keeps the NUL and the "b" after it; built from the bare literal, the
  // string would end at "/tmp/a". That path starts with a slash yet gets the same error as a
  // relative one.
  const Case cases[] = {
      {"notes.txt", "expected an absolute path"},
      {"", "expected an absolute path"},
      {std::string("/tmp/a\0b", 8), "expected an absolute path"},
      {"/nonexistent-reveal/x", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Status revealed = reveal_item_in_dir(c.path, options);
    // Stops here on an unexpected success, because the next line reads the error.
    ASSERT_FALSE(revealed) << c.path;
    EXPECT_EQ(revealed.error(), c.error);
  }
  // Checked once after the loop, so it covers all the cases: a rejected path reaches neither the
  // file manager nor the opener.
  EXPECT_TRUE(manager.calls().empty());
  EXPECT_TRUE(opened.get().empty());
}

using RevealPage = DesktopPluginPage;

// From the page, on the session bus of this test run.
TEST_F(RevealPage, APageRevealsAnItem) {
  GCharPtr session(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  // A null address means no session bus could be found, so the test is skipped rather than failed.
  if (!session) GTEST_SKIP() << "needs a session bus (the test command runs under dbus-run-session)";
  StandInFileManager manager(session.get(), false);
  ASSERT_TRUE(manager.owns_name());
  const auto item = dir.path() / "a.txt";
  std::ofstream(item) << "a";
  Json args = {{"path", item.string()}};
  // The dumped JSON doubles as a JavaScript object literal, which takes care of quoting the path.
  // Only the first call is awaited without settle, since it is expected to succeed; the others
  // come back as objects with an "err" entry.
  Json out = run("return {\n"
                 "  shown: await D.invoke('plugin:opener|reveal_item_in_dir', " + args.dump() + "),\n"
                 "  relative: await settle(D.invoke('plugin:opener|reveal_item_in_dir', { path: 'a.txt' })),\n"
                 "  missing: await settle(D.invoke('plugin:opener|reveal_item_in_dir', {})),\n"
                 "  gone: await settle(D.invoke('plugin:opener|reveal_item_in_dir', { path: '/nonexistent-reveal' })),\n"
                 "};");
  EXPECT_EQ(out["shown"], nullptr);
  EXPECT_EQ(out["relative"],
            (Json{{"err", "Invalid argument \"path\" for command reveal_item_in_dir: expected an absolute path"}}));
  EXPECT_EQ(out["missing"],
            (Json{{"err", "Command reveal_item_in_dir is missing the required argument \"path\""}}));
  EXPECT_EQ(out["gone"], (Json{{"err", "No such file or directory (os error 2)"}}));
  // Comparing the whole list also proves that the three failing calls sent nothing to the file
  // manager.
  EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{"file://" + item.string()}}));
}

// The openers read their arguments as every command does: a target or a `with`
// of the wrong type is refused before anything is launched.
TEST_F(RevealPage, OpenersRefuseArgumentsOfTheWrongType) {
  std::vector<std::string> launched;
  OpenerOverride opener([&](const std::string& uri) -> Status {
    launched.push_back(uri);
    return {};
  });
  // The second call has a valid url, so only its "with" can be at fault; the third has a valid
  // "with" but no url. The results keep this order in the array.
  Json out = run("return [\n"
                 "  await settle(D.invoke('plugin:opener|open_url', { url: 5 })),\n"
                 "  await settle(D.invoke('plugin:opener|open_url', { url: 'https://example.com/', with: 3 })),\n"
                 "  await settle(D.invoke('plugin:opener|open_url', { with: 'firefox' })),\n"
                 "];");
  EXPECT_EQ(out, (Json{
                     {{"err", "Invalid argument \"url\" for command open_url: expected a string, found integer"}},
                     {{"err", "Invalid argument \"with\" for command open_url: expected a string, found integer"}},
                     {{"err", "Command open_url is missing the required argument \"url\""}},
                 }));
  EXPECT_TRUE(launched.empty());
}

}  // namespace
}  // namespace vaxo
