// The default window icon from the configuration's RGBA pixels.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "fixtures/webview_app.hpp"
#include "framework/gtk/window_icon.hpp"

namespace vaxo {
namespace {

TEST(WindowIcon, RgbaPixelsBecomeTheDefaultIconAndMalformedOnesAreIgnored) {
  WebviewHarness::get();  // GTK is up
  // 2 x 2: red, green / blue, half-transparent white; rows top first.
  RgbaImage image{{255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128}, 2, 2};
  install_default_window_icon(image);
  GList* icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  auto* pixbuf = GDK_PIXBUF(icons->data);
  ASSERT_EQ(gdk_pixbuf_get_width(pixbuf), 2);
  ASSERT_EQ(gdk_pixbuf_get_height(pixbuf), 2);
  ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guchar* px = gdk_pixbuf_read_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  EXPECT_EQ(std::vector<int>(px, px + 8), (std::vector<int>{255, 0, 0, 255, 0, 255, 0, 255}));
  EXPECT_EQ(std::vector<int>(px + stride, px + stride + 8), (std::vector<int>{0, 0, 255, 255, 255, 255, 255, 128}));
  g_list_free(icons);

  // A buffer that does not hold width x height x 4 bytes leaves the icon alone.
  install_default_window_icon(RgbaImage{std::vector<std::uint8_t>(15, 0), 2, 2});
  install_default_window_icon(RgbaImage{{}, 0, 0});
  install_default_window_icon(std::nullopt);
  icons = gtk_window_get_default_icon_list();
  ASSERT_EQ(g_list_length(icons), 1u);
  EXPECT_EQ(icons->data, pixbuf);
  g_list_free(icons);
}

}  // namespace
}  // namespace vaxo
