/*
 * Checks that PNG icon data turns into rows of four-byte pixels, top row first, with nothing
 * between the rows. Known pixels are encoded to PNG in memory by gdk-pixbuf and decoded again, so
 * the comparison needs no image files, while the built-in icon is probed at a few points.
 * Undecodable bytes go through the loading function that logs, with a fixture collecting the log
 * lines for the test to read afterwards.
 */
#include "config/window_icon.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/logger.hpp"

namespace vaxo {
namespace {

TEST(WindowIcon, BuiltInIconDecodesToTightlyPackedRgba) {
  auto icon = load_default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 128u);
  EXPECT_EQ(icon->height, 128u);
  // Asserted because the lambda below indexes the buffer unchecked; 128 * 128 * 4 makes 65536
  // bytes.
  ASSERT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4);
  // Alpha is the fourth byte of a pixel, so (64, 64) is read at (64 * 128 + 64) * 4 + 3 = 33027.
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return icon->rgba[(std::size_t{y} * icon->width + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);              // rounded corner: transparent
  EXPECT_EQ(alpha(64, 64), 255);          // the shield: opaque
  EXPECT_EQ(alpha(127, 127), 0);
}

// A PNG written by gdk-pixbuf from known pixels.
std::vector<unsigned char> png_of(int width, int height, bool alpha, const std::vector<guint8>& pixels) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  const int channels = alpha ? 4 : 3;
  guint8* dst = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  // The source has no row padding but the pixbuf may, so each side steps by its own row length.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * channels; ++x) dst[y * stride + x] = pixels[static_cast<std::size_t>(y * width * channels + x)];
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "png", nullptr, nullptr));
  // Copied out because the buffer belongs to GLib and is freed on the next line.
  std::vector<unsigned char> out(buffer, buffer + size);
  g_free(buffer);
  g_object_unref(pb);
  return out;
}

TEST(WindowIcon, RowsArePackedTopFirstWithoutPadding) {
  // Three pixels wide: gdk-pixbuf pads each RGB row of 9 bytes to 12.
  const std::vector<guint8> rgb = {
      1, 2, 3,    4, 5, 6,    7, 8, 9,     // top row
      10, 11, 12, 13, 14, 15, 16, 17, 18,  // bottom row
  };
  auto image = decode_png_icon(png_of(3, 2, false, rgb));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 3u);
  EXPECT_EQ(image->height, 2u);
  const std::vector<std::uint8_t> expected = {
      1, 2, 3, 255,    4, 5, 6, 255,    7, 8, 9, 255,
      10, 11, 12, 255, 13, 14, 15, 255, 16, 17, 18, 255,
  };
  EXPECT_EQ(image->rgba, expected);

  // The colour under a zero alpha must survive, and 128 must come back without any scaling of the
  // colours.
  const std::vector<guint8> rgba = {9, 8, 7, 0, 6, 5, 4, 128};
  auto with_alpha = decode_png_icon(png_of(1, 2, true, rgba));
  ASSERT_TRUE(with_alpha) << with_alpha.error();
  EXPECT_EQ(with_alpha->rgba, std::vector<std::uint8_t>(rgba.begin(), rgba.end()));
}

class CapturedLog : public ::testing::Test {
 protected:
  void SetUp() override {
    // The callback holds this fixture's address, so TearDown has to uninstall it before the
    // members are destroyed.
    log::install_for_test(log::Filter::parse("warn"), [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override { log::uninstall_for_test(); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(CapturedLog, AnUnreadableIconIsAWarningNotAFailure) {
  const std::vector<std::vector<unsigned char>> bad = {
      {},
      {'n', 'o', 't', ' ', 'p', 'n', 'g'},
      // A PNG signature and the start of a header, then nothing.
      {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'},
  };
  for (const auto& bytes : bad) EXPECT_FALSE(load_window_icon(bytes));
  auto logged = lines();
  // Exactly one line per input: a second warning for the same icon fails the test just as a
  // missing one does.
  ASSERT_EQ(logged.size(), bad.size());
  for (const auto& line : logged) {
    EXPECT_NE(line.find("failed to load the default window icon from the application icon resource: "
                        "Can not load Image from icon resources: "),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(kLogTargetImage), std::string::npos) << line;
    EXPECT_NE(line.find("(0x"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace vaxo
