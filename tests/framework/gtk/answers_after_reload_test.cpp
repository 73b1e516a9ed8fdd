// A command still producing a long answer when its page is replaced learns it
// and stops: a real window, a real reload.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fixtures/webview_app.hpp"

namespace vaxo {
namespace {

TEST(AnswersAfterReload, AReplacedDocumentsReadStopsProducing) {
  WebviewHarness& h = WebviewHarness::get();
  h.reset();
  h.set_asset("/page.html", WebviewHarness::kBlankPage);
  // A reader that takes a slice at a time (2 ms a slice, a disk under load),
  // for at most 20 s, asking between slices whether the page still wants it.
  constexpr int kSlices = 10000;
  struct Reader {
    std::atomic<int> slices{0};
    std::atomic<bool> started{false}, stopped{false};
    std::atomic<int> wanted_after_stop{-1};
  };
  auto reader = std::make_shared<Reader>();
  h.set_invoke([reader](App&, Invocation& call) {
    if (call.command != "read") return false;
    std::thread([reader, responder = call.responder] {
      reader->started = true;
      int n = 0;
      while (n < kSlices && responder.wanted()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        reader->slices = ++n;
      }
      reader->wanted_after_stop = responder.wanted() ? 1 : 0;
      reader->stopped = true;
    }).detach();
    return true;
  });
  auto w = h.open_main("app://localhost/page.html");
  ASSERT_TRUE(w);
  ASSERT_TRUE(h.eval(*w, "window.__DESKTOP__.invoke('read'); return 1;"));
  ASSERT_TRUE(h.wait_until([&] { return reader->started && reader->slices > 0; }));
  EXPECT_FALSE(reader->stopped);

  const auto loads = h.finished_loads("main");
  ASSERT_TRUE(w->navigate("app://localhost/page.html"));
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("main") > loads; }));
  ASSERT_TRUE(h.wait_until([&] { return reader->stopped.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(reader->wanted_after_stop, 0);
  EXPECT_LT(reader->slices, kSlices);
  h.reset();
}

}  // namespace
}  // namespace vaxo
