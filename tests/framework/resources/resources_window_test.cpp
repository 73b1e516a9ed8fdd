// Resources through the real page bridge: ids owned by the calling document,
// closed by the page, released when the document is replaced or the window goes.
#include <gtest/gtest.h>

#include <atomic>

#include "fixtures/webview_app.hpp"
#include "framework/resources/resources.hpp"

namespace vaxo {
namespace {

// Counts how many of its kind are alive.
class CountedResource final : public Resource {
 public:
  // The count is held by reference, so it has to outlive each instance. Construction adds one and
  // destruction takes one away, which lets a test see when the last owner of a resource lets go.
  explicit CountedResource(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~CountedResource() override { --alive_; }
  std::string_view kind() const override { return "thing"; }

 private:
  std::atomic<int>& alive_;
};

// Registers a harness command that makes one counted resource per call, so the tests can compare
// what the page was told with how many objects are still alive. The harness is shared between
// tests, so it is reset both before and after each one.
struct ResourcesTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  std::atomic<int> alive{0};

  void SetUp() override {
    h.reset();
    h.set_asset("/page.html", WebviewHarness::kBlankPage);
    // The resource is filed under the document that made the call, and the promise resolves with
    // its id. That ownership is what the close command is tested against.
    h.add_plugin_command("make", [this](Invocation& call) {
      call.responder.resolve(h.app().resources().add(page_of(call), std::make_shared<CountedResource>(alive)));
    });
  }
  void TearDown() override { h.reset(); }

  // A failed evaluation is recorded without stopping the test, and the caller then gets an empty
  // Json to go on with.
  Json eval(const WindowHandle& w, const std::string& body) {
    auto result = h.eval(w, body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : Json();
  }
};

TEST_F(ResourcesTest, ThePageClosesOnlyItsOwnIds) {
  auto w = h.open_main("app://localhost/page.html");
  ASSERT_TRUE(w);
  // A resource of another window's document.
  const ResourceId foreign =
      h.app().resources().add(PageRef{"elsewhere", 1}, std::make_shared<CountedResource>(alive));
  // settle turns a rejection into an ordinary value, so one script can gather successes and errors
  // together instead of stopping at the first refused close. The foreign id is spliced in as a
  // number between two raw strings.
  Json out = eval(*w, R"JS(
    const D = window.__DESKTOP__;
    const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));
    const a = await D.invoke("plugin:harness|make");
    const b = await D.invoke("plugin:harness|make");
    return {
      a, b,
      closeA: await settle(D.invoke("plugin:resources|close", { rid: a })),
      closeAAgain: await settle(D.invoke("plugin:resources|close", { rid: a })),
      foreign: await settle(D.invoke("plugin:resources|close", { rid: )JS" + std::to_string(foreign) + R"JS( })),
      unknown: await settle(D.invoke("plugin:resources|close", { rid: 4000000000 })),
      notInteger: await settle(D.invoke("plugin:resources|close", { rid: 1.5 })),
      negative: await settle(D.invoke("plugin:resources|close", { rid: -1 })),
      missing: await settle(D.invoke("plugin:resources|close", {})),
    };
  )JS");
  const auto a = out["a"].get<ResourceId>();
  EXPECT_GT(out["b"].get<ResourceId>(), a);
  EXPECT_EQ(out["closeA"], (Json{{"ok", nullptr}}));
  EXPECT_EQ(out["closeAAgain"]["err"], "resource id " + std::to_string(a) + " not found");
  EXPECT_EQ(out["foreign"]["err"], "resource id " + std::to_string(foreign) + " belongs to another page");
  EXPECT_EQ(out["unknown"]["err"], "resource id 4000000000 not found");
  // These ids fail as arguments, before any lookup by number. Only the mention of "rid" is
  // checked, so the rest of the wording may change.
  for (const char* bad : {"notInteger", "negative", "missing"}) {
    ASSERT_TRUE(out[bad].contains("err")) << bad;
    EXPECT_NE(out[bad]["err"].get<std::string>().find("\"rid\""), std::string::npos) << out[bad];
  }
  // Three were made and only a was closed: the refused close of the foreign id must not have
  // released it.
  EXPECT_EQ(alive.load(), 2);  // b and the foreign one
  // The foreign resource is still there for its owner.
  EXPECT_TRUE(h.app().resources().close(PageRef{"elsewhere", 1}, foreign));
  EXPECT_EQ(alive.load(), 1);
}

TEST_F(ResourcesTest, ANewDocumentOrAClosedWindowReleasesTheOldDocumentsResources) {
  auto w = h.open_main("app://localhost/page.html");
  ASSERT_TRUE(w);
  // The harness lives for the whole process, and so does this listener.
  auto releases = std::make_shared<std::vector<std::pair<std::string, std::uint64_t>>>();
  // The lambda holds its own shared pointer to the list, because it can still be called after this
  // test's locals are gone.
  h.app().resources().add_release_listener([releases](std::string_view window, std::uint64_t generation) {
    releases->emplace_back(std::string(window), generation);
  });
  Json first = eval(*w, R"JS(
    const D = window.__DESKTOP__;
    return [await D.invoke("plugin:harness|make"), await D.invoke("plugin:harness|make")];
  )JS");
  ASSERT_EQ(alive.load(), 2);

  // Counted before navigating, so the wait below cannot be satisfied by the load that already
  // finished.
  const std::size_t loads = h.finished_loads("main");
  ASSERT_TRUE(w->navigate("app://localhost/page.html?again"));
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("main") > loads; }));
  EXPECT_EQ(alive.load(), 0);
  ASSERT_FALSE(releases->empty());
  EXPECT_EQ(releases->back().first, "main");
  // A replaced document is reported with a nonzero generation; zero is what a closed window
  // reports at the end of this test.
  EXPECT_GT(releases->back().second, 0u);

  Json second = eval(*w, R"JS(
    const D = window.__DESKTOP__;
    const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));
    const fresh = await D.invoke("plugin:harness|make");
    return { fresh, old: await settle(D.invoke("plugin:resources|close", { rid: )JS" +
                                  std::to_string(first[0].get<int>()) + R"JS( })) };
  )JS");
  EXPECT_GT(second["fresh"].get<ResourceId>(), first[1].get<ResourceId>());  // ids are never reused
  // The old id gives "not found" rather than "belongs to another page", which shows that its entry
  // was removed and not just left with its former owner.
  EXPECT_EQ(second["old"]["err"], "resource id " + std::to_string(first[0].get<int>()) + " not found");
  EXPECT_EQ(alive.load(), 1);

  ASSERT_TRUE(close_window(*w));
  // Polled, since the release may come after close_window has returned.
  ASSERT_TRUE(h.wait_until([&] { return alive.load() == 0; }));
  EXPECT_EQ(releases->back(), (std::pair<std::string, std::uint64_t>{"main", 0}));
}

}  // namespace
}  // namespace vaxo
