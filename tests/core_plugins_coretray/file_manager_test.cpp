// Revealing an item: a stand-in file manager on a private bus shows it, and
// when none answers, the item's folder goes to the opener. Also from a page.

#include "framework/file_manager.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core_plugins_coretray/page_fixture.hpp"
#include "fixtures/private_bus.hpp"
#include "fixtures/temp_dir.hpp"
#include "framework/opener.hpp"
#include "platform/glib_ptr.hpp"

namespace vaxo {
namespace {

// GDBus checks incoming arguments against this signature, which lets the handler unpack them
// without a check of its own. There is no out argument, hence the empty reply.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

// org.freedesktop.FileManager1 on the bus at `address`, served by a thread of
// its own; it records the URIs it is asked to show, or refuses every call.
class StandInFileManager {
 public:
  // Blocks until serve() has finished its setup, successful or not, so a caller can query
  // owns_name() straight away. The thread is started in the body, not the initializer list,
  // because the mutex and flags it uses are declared after thread_. The address is captured by
  // copy since the thread outlives the argument.
  StandInFileManager(const std::string& address, bool refuse) : refuse_(refuse) {
    thread_ = std::thread([this, address] { serve(address); });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return ready_; });
  }
  ~StandInFileManager() {
    {
      // Holding the lock keeps the serving thread from releasing the loop between the test and the
      // quit. The inner scope ends before the join because that thread takes the same mutex after
      // its loop returns.
      std::lock_guard lock(mutex_);
      if (loop_) g_main_loop_quit(loop_);
    }
    thread_.join();
  }
  // Needs no lock: the value is written before ready_ is set under the mutex, and the constructor
  // waits for ready_.
  bool owns_name() const { return owned_; }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void serve(const std::string& address) {
    GMainContext* context = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread default when the object is
    // registered. Pushing a private one first makes the handler run on this thread, independent of
    // whatever the test thread is doing.
    g_main_context_push_thread_default(context);
    // The message bus flag makes GDBus perform the Hello exchange, without which the bus would not
    // accept the name request. A failed connection leaves a null pointer and owned_ false.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The callbacks are plain C function pointers and cannot capture, so the object arrives
    // through the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<StandInFileManager*>(data);
          // Refusing returns before anything is recorded, so calls() stays empty in that mode.
          if (self->refuse_) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no window");
            return;
          }
          GVariantIter* iter = nullptr;
          const gchar* startup = nullptr;
          // The iterator is newly allocated and must be freed, whereas the strings are borrowed
          // from the parameters and are copied into the vector.
          g_variant_get(parameters, "(as&s)", &iter, &startup);
          std::vector<std::string> uris;
          const gchar* uri = nullptr;
          while (g_variant_iter_next(iter, "&s", &uri)) uris.emplace_back(uri);
          g_variant_iter_free(iter);
          {
            // Recorded before the reply is sent, so a caller that has its answer is certain to
            // find the call in calls().
            std::lock_guard lock(self->mutex_);
            self->calls_.push_back(std::move(uris));
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    if (connection && node) {
      // Registered before the name is requested, so that a call addressed to the name finds the
      // object in place.
      g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable,
                                        this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (reply) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // With the flag above, a name held by someone else is answered with another code instead
        // of a place in the queue, and owned_ stays false.
        owned_ = result == 1;  // primary owner
        g_variant_unref(reply);
      }
    }
    // Created even when the connection failed, so the constructor is woken in that case too.
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex_);
      loop_ = loop;
      ready_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop);
    {
      std::lock_guard lock(mutex_);
      // Cleared before the unref below, so the destructor cannot quit a loop that is gone.
      loop_ = nullptr;
    }
    g_main_loop_unref(loop);
    if (connection) {
      g_dbus_connection_close_sync(connection, nullptr, nullptr);
      g_object_unref(connection);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  const bool refuse_;
  std::thread thread_;
  // Guards ready_, loop_ and calls_, which both threads touch.
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<std::vector<std::string>> calls_;
};

// What the opener was asked to open.
struct OpenedUris {
  std::mutex mutex;
  std::vector<std::string> uris;
  // Declared after the mutex and the list, so it is destroyed before them; its callback uses both
  // through this.
  OpenerOverride opener{[this](const std::string& uri) -> Status {
    std::lock_guard lock(mutex);
    uris.push_back(uri);
    return {};
  }};
  std::vector<std::string> get() {
    std::lock_guard lock(mutex);
    return uris;
  }
};

TEST(RevealItemInDir, TheFileManagerShowsTheItemOrItsFolderIsOpened) {
  PrivateBus bus;
  ASSERT_FALSE(bus.address().empty());
  TempDir dir;
  // The two UTF-8 bytes of the accented letter and the space must each be percent-encoded in the
  // URI: C3 A9 becomes %C3%A9 and the space %20.
  const auto item = dir.path() / "r\xC3\xA9port 1.txt";
  std::ofstream(item) << "x";
  const std::string item_uri = "file://" + dir.path().string() + "/r%C3%A9port%201.txt";
  const std::string folder_uri = "file://" + dir.path().string();
  // A socket path inside the fresh directory where nothing listens, so connecting fails.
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
      // Without this check the refusing case could pass for the wrong reason, as an absent manager
      // also leads to the folder being opened.
      ASSERT_TRUE(manager->owns_name());
    }
    OpenedUris opened;
    FileManagerOptions options;
    options.bus_address = c.address;
    Status revealed = reveal_item_in_dir(item.string(), options);
    // Falling back to the folder counts as success, so all four cases expect it.
    EXPECT_TRUE(revealed) << revealed.error();
    std::vector<std::string> shown;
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
  // The third path is 8 bytes long with a null byte after "/tmp/a"; it starts with a slash yet
  // gets the same error as a relative path. The last is absolute and fails because nothing exists
  // there.
  const Case cases[] = {
      {"notes.txt", "expected an absolute path"},
      {"", "expected an absolute path"},
      {std::string("/tmp/a\0b", 8), "expected an absolute path"},
      {"/nonexistent-coretray/x", "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Status revealed = reveal_item_in_dir(c.path, options);
    ASSERT_FALSE(revealed) << c.path;
    EXPECT_EQ(revealed.error(), c.error);
  }
  EXPECT_TRUE(manager.calls().empty());
  EXPECT_TRUE(opened.get().empty());
}

using RevealPage = CoretrayPage;

// From the page, on the session bus of this test run.
TEST_F(RevealPage, APageRevealsAnItem) {
  GCharPtr session(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!session) GTEST_SKIP() << "needs a session bus (the test command runs under dbus-run-session)";
  StandInFileManager manager(session.get(), false);
  // Fails if another program already holds the name on the session bus, since the calls would then
  // go there.
  ASSERT_TRUE(manager.owns_name());
  const auto item = dir.path() / "a.txt";
  std::ofstream(item) << "a";
  Json args = {{"path", item.string()}};
  // The first call is awaited bare because it must succeed; the other three are wrapped so that
  // their rejections come back as values under "err".
  Json out = run("return {\n"
                 "  shown: await D.invoke('plugin:opener|reveal_item_in_dir', " + args.dump() + "),\n"
                 "  relative: await settle(D.invoke('plugin:opener|reveal_item_in_dir', { path: 'a.txt' })),\n"
                 "  missing: await settle(D.invoke('plugin:opener|reveal_item_in_dir', {})),\n"
                 "  gone: await settle(D.invoke('plugin:opener|reveal_item_in_dir', { path: '/nonexistent-coretray' })),\n"
                 "};");
  EXPECT_EQ(out["shown"], nullptr);
  EXPECT_EQ(out["relative"],
            (Json{{"err", "invalid args `path` for command `reveal_item_in_dir`: expected an absolute path"}}));
  EXPECT_EQ(out["missing"],
            (Json{{"err", "invalid args `path` for command `reveal_item_in_dir`: missing or not a string"}}));
  EXPECT_EQ(out["gone"], (Json{{"err", "No such file or directory (os error 2)"}}));
  // Exactly one entry: the three failing invocations must not reach the file manager. The plain
  // file name needs no escaping in the URI.
  EXPECT_EQ(manager.calls(), (std::vector<std::vector<std::string>>{{"file://" + item.string()}}));
}

}  // namespace
}  // namespace vaxo
