// Images through the real page bridge: pixels in and out, PNG and JPEG
// decoded by GdkPixbuf, files read only when regular, and every size capped.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "fixtures/temp_dir.hpp"
#include "fixtures/webview_app.hpp"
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
      {"sizeOfNothing", "resource id 999999 not found"},
  };
  for (const auto& [name, text] : expected) {
    ASSERT_TRUE(out[name].contains("err")) << name << ": " << out[name];
    EXPECT_TRUE(out[name]["err"].get<std::string>().starts_with(text)) << name << ": " << out[name]["err"];
  }
  // The huge header was refused before its 400 MB of pixels existed.
  EXPECT_LT(peak_kib() - peak_before, 200 * 1024);
}

TEST_F(ImageTest, FromPathReadsOnlyRegularFilesWithinTheCap) {
  TempDir dir;
  const auto png = dir.path() / "real.png";
  std::ofstream(png, std::ios::binary) << encode_png(sample_rgba(), 3, 2);
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // nobody writes: a read would wait forever
  const auto link = dir.path() / "link.png";
  std::filesystem::create_symlink(png, link);
  const auto big = dir.path() / "big.png";
  std::filesystem::copy_file(png, big);
  std::filesystem::resize_file(big, (16u << 20) + 1);  // sparse, past the cap
  const auto folder = dir.path() / "folder.png";
  std::filesystem::create_directory(folder);

  const std::vector<std::pair<std::string, std::string>> cases = {
      {fifo.string(), "not a regular file: " + fifo.string()},
      {"/dev/zero", "not a regular file: /dev/zero"},
      {folder.string(), "not a regular file: " + folder.string()},
      {link.string(), "could not open the image file " + link.string()},
      {(dir.path() / "missing.png").string(), "could not open the image file"},
      {big.string(), "the image file is too large: 16777217 bytes"},
      {"real.png", "the image path is not absolute: real.png"},
  };
  Json paths = Json::array();
  for (auto& [path, _] : cases) paths.push_back(path);
  Json out = eval("const out = [];\n for (const path of " + dump_json(paths) +
                  ")\n out.push(await settle(D.invoke(\"plugin:image|from_path\", { path })));\n return out;");
  ASSERT_EQ(out.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(out[i].contains("err")) << cases[i].first << ": " << out[i];
    EXPECT_TRUE(out[i]["err"].get<std::string>().starts_with(cases[i].second)) << out[i]["err"];
  }
}

}  // namespace
}  // namespace vaxo
