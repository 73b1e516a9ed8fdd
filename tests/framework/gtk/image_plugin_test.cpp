// Images through the real page bridge: pixels in and out, PNG and JPEG
// decoded by GdkPixbuf, files read only when the user picked them and only
// when regular, every size capped, and each document's pixels on a budget.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
#include "framework/gtk/web_window.hpp"
#include "framework/host/file_dialog.hpp"
#include "platform/glib_ref.hpp"
#include "support/base64.hpp"

namespace vaxo {
namespace {

// A PNG header claiming 10000x10000 pixels, followed by a little data: a
// decoder that allocated before checking would ask for 400 MB.
constexpr const char* kHugePngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAJxAAACcQCAYAAAC6TmInAAAAeElEQVR4nO3BMQEAAADCoPVPbQ0PoAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAIBXA4avAAHErhCq";

// 3x2 pixels, each channel different, alpha included.
std::string sample_rgba() {
  std::string rgba;
  for (int i = 0; i < 3 * 2; ++i) {
    rgba.push_back(static_cast<char>(10 * i));
    rgba.push_back(static_cast<char>(200 - 10 * i));
    rgba.push_back(static_cast<char>(7 * i + 1));
    rgba.push_back(static_cast<char>(255 - 20 * i));
  }
  return rgba;
}

// `rgba` (width x height) encoded as PNG by GdkPixbuf.
std::string encode_png(const std::string& rgba, int width, int height) {
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
  for (int y = 0; y < height; ++y)
    std::memcpy(gdk_pixbuf_get_pixels(pixbuf.get()) + y * gdk_pixbuf_get_rowstride(pixbuf.get()),
                rgba.data() + y * width * 4, static_cast<std::size_t>(width) * 4);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "png", nullptr, nullptr);
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

// A JPEG of one colour (JPEG has no alpha channel).
std::string encode_jpeg(int width, int height, guint32 rgba) {
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height));
  gdk_pixbuf_fill(pixbuf.get(), rgba);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf.get(), &buffer, &size, "jpeg", nullptr, nullptr);
  std::string out(buffer, size);
  g_free(buffer);
  return out;
}

std::string js_string(const std::string& text) { return dump_json(Json(text)); }

// The user picks `paths` in an open dialog of kind `kind` (scripted answers,
// the program's own dialog code).
void user_picks(App& app, const std::vector<std::string>& paths,
                FileDialogRequest::Kind kind = FileDialogRequest::Kind::OpenFiles) {
  FileDialogScript script([&](const FileDialogRequest&) {
    FileDialogEntries entries;
    for (const auto& path : paths) entries.emplace_back(path);
    return entries;
  });
  FileDialogRequest request;
  request.kind = kind;
  (void)choose_paths(app, request);
}

struct ImageTest : ::testing::Test {
  WebviewHarness& h = WebviewHarness::get();
  void SetUp() override {
    h.reset();
    h.set_asset("/page.html", WebviewHarness::kBlankPage);
  }
  void TearDown() override { h.reset(); }
  Json eval(const std::string& body) {
    auto w = h.open_main("app://localhost/page.html");
    EXPECT_TRUE(w);
    if (!w) return Json();
    auto result = h.eval(*w, "const D = window.__DESKTOP__;\n"
                             "const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));\n" + body);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return result ? *result : Json();
  }
};

TEST_F(ImageTest, PixelsAndEncodedImagesComeBackAsRgba) {
  const std::string rgba = sample_rgba();
  TempDir dir;
  const auto png_path = dir.path() / "sample.png";
  std::ofstream(png_path, std::ios::binary) << encode_png(rgba, 3, 2);
  user_picks(h.app(), {png_path.string()});

  Json out = eval(R"JS(
    const show = async rid => ({ size: await D.invoke("plugin:image|size", { rid }),
                                 rgba: await D.invoke("plugin:image|rgba", { rid }) });
    const fromPixels = await D.invoke("plugin:image|new", { rgbaBase64: )JS" + js_string(base64_encode(rgba)) +
                  R"JS(, width: 3, height: 2 });
    const fromPng = await D.invoke("plugin:image|from_bytes", { bytesBase64: )JS" +
                  js_string(base64_encode(encode_png(rgba, 3, 2))) + R"JS( });
    const fromJpeg = await D.invoke("plugin:image|from_bytes", { bytesBase64: )JS" +
                  js_string(base64_encode(encode_jpeg(5, 4, 0x336699ff))) + R"JS( });
    const fromFile = await D.invoke("plugin:image|from_path", { path: )JS" + js_string(png_path.string()) + R"JS( });
    return { pixels: await show(fromPixels), png: await show(fromPng), jpeg: await show(fromJpeg),
             file: await show(fromFile), distinct: new Set([fromPixels, fromPng, fromJpeg, fromFile]).size };
  )JS");
  const Json small = {{"width", 3}, {"height", 2}};
  for (const char* which : {"pixels", "png", "file"}) {
    EXPECT_EQ(out[which]["size"], small) << which;
    EXPECT_EQ(out[which]["rgba"], base64_encode(rgba)) << which;
  }
  EXPECT_EQ(out["jpeg"]["size"], (Json{{"width", 5}, {"height", 4}}));
  auto jpeg = base64_decode(out["jpeg"]["rgba"].get<std::string>());
  ASSERT_TRUE(jpeg);
  ASSERT_EQ(jpeg->size(), 5u * 4 * 4);
  EXPECT_EQ(static_cast<unsigned char>((*jpeg)[3]), 255);  // opaque: JPEG has no alpha
  EXPECT_NEAR(static_cast<unsigned char>((*jpeg)[2]), 0x99, 8);
  EXPECT_EQ(out["distinct"], 4);
}

TEST_F(ImageTest, BadPixelsDataAndSizesAreRefusedBeforeAnyDecoding) {
  const std::string rgba = sample_rgba();
  const std::string wide = encode_png(std::string(20000 * 4, '\x7f'), 20000, 1);
  std::string noise;
  for (int i = 0; i < 64 * 64 * 4; ++i) noise.push_back(static_cast<char>((i * 2654435761u) >> 13));
  const std::string noisy_png = encode_png(noise, 64, 64);
  const std::string truncated_png = noisy_png.substr(0, noisy_png.size() / 2);
  auto peak_kib = [] {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  };
  const long peak_before = peak_kib();
  Json out = eval(R"JS(
    const tries = {
      shortPixels: ["new", { rgbaBase64: )JS" + js_string(base64_encode(rgba.substr(4))) + R"JS(, width: 3, height: 2 }],
      zeroWidth: ["new", { rgbaBase64: "", width: 0, height: 2 }],
      hugeSize: ["new", { rgbaBase64: "AAAA", width: 100000, height: 100000 }],
      badBase64: ["new", { rgbaBase64: "!!!!", width: 1, height: 1 }],
      notAnImage: ["from_bytes", { bytesBase64: btoa("just some text") }],
      hugeHeader: ["from_bytes", { bytesBase64: ")JS" + std::string(kHugePngBase64) + R"JS(" }],
      tooWide: ["from_bytes", { bytesBase64: )JS" + js_string(base64_encode(wide)) + R"JS( }],
      truncatedPng: ["from_bytes", { bytesBase64: )JS" + js_string(base64_encode(truncated_png)) + R"JS( }],
      noEndMarker: ["from_bytes", { bytesBase64: )JS" +
                  js_string(base64_encode(noisy_png.substr(0, noisy_png.size() - 12))) + R"JS( }],
      sizeOfNothing: ["size", { rid: 999999 }],
    };
    const out = {};
    for (const [name, [command, args]] of Object.entries(tries))
      out[name] = await settle(D.invoke("plugin:image|" + command, args));
    return out;
  )JS");
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"shortPixels", "RGBA data of 20 bytes does not fit a 3x2 image (24 bytes)"},
      {"zeroWidth", "image size 0x2 is empty"},
      {"hugeSize", "image size 100000x100000 is too large"},
      {"badBase64", "Invalid argument \"rgbaBase64\" for command new"},
      {"notAnImage", "the image could not be decoded"},
      {"hugeHeader", "image size 10000x10000 is too large"},
      {"tooWide", "image size 20000x1 is too large"},
      {"truncatedPng", "the image could not be decoded: the PNG data ends before its end marker"},
      {"noEndMarker", "the image could not be decoded: the PNG data ends before its end marker"},
      {"sizeOfNothing", "resource id 999999 not found"},
  };
  for (const auto& [name, text] : expected) {
    ASSERT_TRUE(out[name].contains("err")) << name << ": " << out[name];
    EXPECT_TRUE(out[name]["err"].get<std::string>().starts_with(text)) << name << ": " << out[name]["err"];
  }
  // The huge header was refused before its 400 MB of pixels existed.
  EXPECT_LT(peak_kib() - peak_before, 200 * 1024);
}

TEST_F(ImageTest, FromPathReadsOnlyPickedRegularFilesWithinTheCap) {
  TempDir dir;
  const auto png = dir.path() / "real.png";
  std::ofstream(png, std::ios::binary) << encode_png(sample_rgba(), 3, 2);
  // A file of the user's that no dialog handed over.
  const auto planted = dir.path() / "private-screenshot.png";
  std::filesystem::copy_file(png, planted);
  const auto saved = dir.path() / "saved.png";
  std::filesystem::copy_file(png, saved);
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: a read would wait forever
  const auto big = dir.path() / "big.png";
  std::filesystem::copy_file(png, big);
  std::filesystem::resize_file(big, (16u << 20) + 1);  // sparse, past the cap
  user_picks(h.app(), {png.string(), fifo.string(), big.string(), "/dev/zero"});
  user_picks(h.app(), {saved.string()}, FileDialogRequest::Kind::SaveFile);  // a save grants no reading

  const std::string refused = "this file was not picked in a file dialog of the program";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {png.string(), ""},
      {(dir.path() / "." / "real.png").string(), ""},  // the same file by another spelling
      {planted.string(), refused},
      {(dir.path() / "missing.png").string(), refused},
      {saved.string(), refused},
      {"real.png", refused},
      {fifo.string(), "not a regular file: " + fifo.string()},
      {"/dev/zero", "not a regular file: /dev/zero"},
      {big.string(), "the image file is too large: 16777217 bytes"},
  };
  Json paths = Json::array();
  for (auto& [path, _] : cases) paths.push_back(path);
  Json out = eval("const out = [];\n for (const path of " + dump_json(paths) +
                  ")\n out.push(await settle(D.invoke(\"plugin:image|from_path\", { path })));\n return out;");
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].second.empty()) {
      EXPECT_TRUE(out[i].contains("ok")) << cases[i].first << ": " << out[i];
      continue;
    }
    ASSERT_TRUE(out[i].contains("err")) << cases[i].first << ": " << out[i];
    // The refusal is one exact text: nothing in it tells whether the path exists.
    if (cases[i].second == refused)
      EXPECT_EQ(out[i]["err"], refused) << cases[i].first;
    else
      EXPECT_TRUE(out[i]["err"].get<std::string>().starts_with(cases[i].second)) << out[i]["err"];
  }
}

TEST_F(ImageTest, DecodedPixelsOfADocumentStayWithinItsBudget) {
  // 64 KiB-ish of PNG that decodes to 64 MiB of RGBA: four fit the budget of
  // a document (256 MiB), a fifth does not, however many are asked at once.
  const std::string tall = encode_png(std::string(16384u * 1024 * 4, '\x20'), 16384, 1024);
  ASSERT_LT(tall.size(), 1u << 20);
  const std::string decode = "D.invoke(\"plugin:image|from_bytes\", { bytesBase64: " + js_string(base64_encode(tall)) +
                             " })";
  const std::string over = "the images of this page use too much memory";
  const std::string burst = "const got = await Promise.all(Array.from({ length: 6 }, () => settle(" + decode + ")));\n"
                            "window.rids = got.filter(g => 'ok' in g).map(g => g.ok);\n"
                            "return got.map(g => 'ok' in g ? 'ok' : g.err);";
  auto outcomes = [&](const Json& got) {
    std::map<std::string, int> counted;
    for (const Json& g : got) {
      const std::string text = g.get<std::string>();
      ++counted[text.starts_with(over) ? over : text];
    }
    return counted;
  };
  const std::map<std::string, int> four_and_two = {{"ok", 4}, {over, 2}};
  EXPECT_EQ(outcomes(eval(burst)), four_and_two);

  auto w = h.app().window("main");
  ASSERT_TRUE(w);
  // Closing one image gives its share back.
  auto freed = h.eval(*w, R"JS(
    const D = window.__DESKTOP__;
    const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));
    await D.invoke("plugin:resources|close", { rid: window.rids[0] });
    const again = await settle()JS" + decode + R"JS();
    const more = await settle()JS" + decode + R"JS();
    return ['ok' in again, 'err' in more && more.err.startsWith(")JS" + over + R"JS(")];
  )JS");
  ASSERT_TRUE(freed) << freed.error();
  EXPECT_EQ(*freed, (Json{true, true}));

  // A new document starts with the whole budget: the old one's images are gone.
  const auto loads = h.finished_loads("main");
  ASSERT_TRUE(w->navigate("app://localhost/page.html"));
  ASSERT_TRUE(h.wait_until([&] { return h.finished_loads("main") > loads; }));
  auto after = h.eval(*w, "const D = window.__DESKTOP__;\n"
                          "const settle = p => p.then(v => ({ ok: v }), e => ({ err: e }));\n" + burst);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(outcomes(*after), four_and_two);
}

// The pixels of a large image (64 MiB, about 85 MiB of answer) are encoded
// off the main thread: a call the page makes right after asking for them is
// dispatched while they are still being encoded, not after the whole answer
// was built and queued.
TEST_F(ImageTest, PixelsOfALargeImageAreEncodedOffTheMainThread) {
  const std::string large = encode_png(std::string(4096u * 4096 * 4, '\x41'), 4096, 4096);
  auto w = h.open_main("app://localhost/page.html");
  ASSERT_TRUE(w);
  std::optional<std::size_t> queued_at_probe;
  h.set_invoke([&](App&, Invocation& call) {
    if (call.command != "probe") return false;
    queued_at_probe = native_of(*w)->outbox()->queued_bytes();
    call.responder.resolve(nullptr);
    return true;
  });
  // The pixels themselves are not awaited: the window goes with the test.
  auto out = h.eval(*w, R"JS(
    const D = window.__DESKTOP__;
    const rid = await D.invoke("plugin:image|from_bytes", { bytesBase64: )JS" + js_string(base64_encode(large)) + R"JS( });
    D.invoke("plugin:image|rgba", { rid });
    await D.invoke("probe");
    return 1;
  )JS", std::chrono::seconds(60));
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(queued_at_probe);
  EXPECT_LT(*queued_at_probe, 4096u * 4096 * 4);
}

}  // namespace
}  // namespace vaxo
