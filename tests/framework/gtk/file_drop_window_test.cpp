// Files dragged onto the main window from another program, for real: a GTK
// drag source in a process of its own (another X client) and the pointer
// driven through the X server. The page's own drop targets get the file;
// a drop anywhere else leaves the page, its document and its bridge in place
// (the main window never navigates to a file).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
#include "framework/gtk/web_window.hpp"

namespace vaxo {
namespace {

// The left half of the page takes drops; the right half has no drop target.
constexpr const char* kDropPage = R"(<!doctype html><html><head><meta charset=utf-8><style>
html, body { margin: 0; height: 100%; }
#zone { position: fixed; left: 0; top: 0; width: 50%; height: 100%; background: #cfc; }
</style></head><body><div id=zone>drop here</div><script>
window.marker = "first document";
window.overs = 0;
window.dropped = [];
document.addEventListener("dragover", () => { window.overs++; });
zone.addEventListener("dragover", e => e.preventDefault());
zone.addEventListener("drop", e => {
  e.preventDefault();
  window.dropped.push([...e.dataTransfer.types].includes("text/uri-list"));
});
</script></body></html>)";

// A window offering one file by drag and drop; it writes "ready" once shown
// and a line to `ends` after each drag.
constexpr const char* kDragSourceScript = R"PY(
import sys, gi
gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gtk, Gdk, GLib
uri, x, y, ready, ends = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
window = Gtk.Window(title="drag source")
window.set_default_size(160, 160)
box = Gtk.EventBox()
box.add(Gtk.Label(label="drag me"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda w, ctx, data, info, time: data.set_uris([uri]))
def ended(*args):
    with open(ends, "a") as f:
        f.write("end\n")
box.connect("drag-end", ended)
def shown(*args):
    open(ready, "w").write("ready")
    return False
window.connect("map-event", lambda *a: GLib.idle_add(shown))
window.move(x, y)
window.show_all()
Gtk.main()
)PY";

bool run_xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"timeout", "20", "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  gint status = -1;
  return g_spawn_sync(nullptr, raw.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr, &status,
                      nullptr) &&
         g_spawn_check_wait_status(status, nullptr);
}

std::size_t drop_test_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

struct FileDropTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  TempDir dir;
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (the test command runs under xvfb-run)";
    h.reset();
    h.set_asset("/drop.html", kDropPage);
  }
  void TearDown() override {
    if (std::getenv("DISPLAY")) run_xdotool({"mouseup", "1"});  // never leave the button held
    h.reset();
  }

  Json eval(const WindowHandle& w, const std::string& body) {
    auto result = h.eval(w, body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : Json();
  }

  // Runs xdotool off the main thread while the main loop keeps serving the
  // drag protocol; true when it succeeded.
  bool pointer(const std::vector<std::string>& args) {
    auto done = std::async(std::launch::async, [args] { return run_xdotool(args); });
    if (!h.wait_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
      return false;
    return done.get();
  }
};

TEST_F(FileDropTest, AFileDroppedOutsideThePagesTargetsLeavesThePageInPlace) {
  auto w = h.open_main("app://localhost/drop.html");
  ASSERT_TRUE(w) << w.error();
  GtkWidget* view = GTK_WIDGET(native_of(*w)->web_view());
  ASSERT_TRUE(h.wait_until([&] { return gtk_widget_get_mapped(view); }));
  int view_x = 0, view_y = 0;
  gdk_window_get_origin(gtk_widget_get_window(view), &view_x, &view_y);
  const int width = gtk_widget_get_allocated_width(view);
  const int height = gtk_widget_get_allocated_height(view);

  const auto file = dir.path() / "dropped.txt";
  std::ofstream(file) << "dropped";
  const auto script = dir.path() / "drag_source.py";
  std::ofstream(script) << kDragSourceScript;
  const auto ready = dir.path() / "ready";
  const auto ends = dir.path() / "ends";
  const int source_x = view_x + width + 100, source_y = view_y + 40;
  test::Child source({"/usr/bin/python3", script.string(), "file://" + file.string(), std::to_string(source_x),
                      std::to_string(source_y), ready.string(), ends.string()},
                     {}, dir.path() / "source.log");
  ASSERT_GT(source.pid(), 0);
  ASSERT_TRUE(h.wait_until([&] { return std::filesystem::exists(ready); }))
      << test::read_file(dir.path() / "source.log");

  // Press on the source, move past the drag threshold, into the page at
  // (x, y), wait until the page sees the drag, and let go.
  // How many drag motions the page has seen; -1 once its document is another.
  auto overs_now = [&] {
    auto got = h.eval(*w, "return window.overs;");
    return got && got->is_number_integer() ? got->get<int>() : -1;
  };
  auto drag_to = [&](int x, int y) {
    const int overs = overs_now();
    ASSERT_GE(overs, 0) << "the page is gone";
    const std::size_t ended = drop_test_lines(ends);
    const std::string sx = std::to_string(source_x + 80), sy = std::to_string(source_y + 80);
    ASSERT_TRUE(pointer({"mousemove", "--sync", sx, sy, "mousedown", "1", "mousemove", "--sync",
                         std::to_string(source_x + 110), sy, "mousemove", "--sync", std::to_string(view_x + x + 5),
                         std::to_string(view_y + y), "mousemove", "--sync", std::to_string(view_x + x),
                         std::to_string(view_y + y)}));
    // The view asks the source for the data first; the page hears of the
    // drag from the next motion on, as with a hand that keeps moving.
    int wiggle = 0;
    ASSERT_TRUE(h.wait_until([&] {
      if (const int now = overs_now(); now > overs || now < 0) return true;
      wiggle = 1 - wiggle;
      return !pointer({"mousemove", "--sync", std::to_string(view_x + x + wiggle), std::to_string(view_y + y)});
    })) << "the page never saw the drag";
    ASSERT_GT(overs_now(), overs) << "the page is gone or never saw the drag";
    ASSERT_TRUE(pointer({"mousemove", "--sync", std::to_string(view_x + x + 1), std::to_string(view_y + y), "mouseup",
                         "1"}));
    ASSERT_TRUE(h.wait_until([&] { return drop_test_lines(ends) > ended; })) << "the drag never ended";
  };

  // Outside the drop target first, then onto it: by the time the page has
  // the second drop, whatever the first one did has happened.
  drag_to(width * 3 / 4, height / 2);
  drag_to(width / 4, height / 2);
  ASSERT_TRUE(h.wait_until([&] {
    auto got = h.eval(*w, "return window.dropped.length;");
    return got && *got == 1;
  })) << "the page's own drop target never got the file";
  // The same document, and its drop target got the dragged file's link.
  EXPECT_EQ(eval(*w, "return [window.marker, window.dropped];"), (Json{"first document", Json{true}}));
  for (const auto& load : h.page_loads()) EXPECT_FALSE(load.url.starts_with("file:")) << load.url;
  EXPECT_EQ(w->url(), std::optional<std::string>("app://localhost/drop.html"));
}

}  // namespace
}  // namespace vaxo
