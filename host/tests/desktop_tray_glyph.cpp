// The tray glyph on a dark and on a light panel. A panel draws a symbolic icon in its own text
// colour; here a GTK window styled as each panel shows the glyph at a panel's icon size, the
// window is captured from the X server, and the glyph's ink must stand out from the panel's
// background. The screenshots are kept beside the test binary for a look by eye.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "fake_status_watcher.h"
#include "shell/gtk/tray_backend.h"
#include "tray.h"

namespace hourglade {
namespace {

using testing::pump_until;

constexpr int kPanelIconSize = 24;

struct Panel {
  const char* name;
  const char* background;  // CSS colours, as the panel's theme sets them
  const char* foreground;
};
constexpr Panel kDarkPanel{"dark", "#1d1d1d", "#ffffff"};
constexpr Panel kLightPanel{"light", "#f6f5f4", "#2e3436"};
constexpr Panel kBlackPanel{"black", "#000000", "#ffffff"};
constexpr Panel kWhitePanel{"white", "#ffffff", "#000000"};

double channel(guchar value) {
  const double c = value / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double luminance(const guchar* rgb) {
  return 0.2126 * channel(rgb[0]) + 0.7152 * channel(rgb[1]) + 0.0722 * channel(rgb[2]);
}
// The WCAG contrast ratio of two relative luminances: 1 (none) to 21 (black on white).
double contrast(double a, double b) {
  return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

struct Measure {
  double best_contrast = 1;  // of the inkiest pixel against the background
  int ink_pixels = 0;        // pixels at a contrast of 3 or more against the background
};

// Measures a capture against its top-left pixel, which is panel background.
Measure measure(GdkPixbuf* shot) {
  const int width = gdk_pixbuf_get_width(shot);
  const int height = gdk_pixbuf_get_height(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int step = gdk_pixbuf_get_n_channels(shot);
  const guchar* pixels = gdk_pixbuf_read_pixels(shot);
  const double background = luminance(pixels);
  Measure result;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double ratio = contrast(luminance(pixels + y * stride + x * step), background);
      result.best_contrast = std::max(result.best_contrast, ratio);
      if (ratio >= 3) ++result.ink_pixels;
    }
  }
  return result;
}

// Shows the image on a window styled as the panel, captures the window from the screen and
// keeps the capture as tray-glyph-<what>-<panel>.png.
GdkPixbuf* screenshot_on(const Panel& panel, const char* what, GtkWidget* image) {
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rules = std::string("window { background-color: ") + panel.background +
                            "; color: " + panel.foreground + "; }";
  gtk_css_provider_load_from_data(css, rules.c_str(), -1, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_container_set_border_width(GTK_CONTAINER(window), 4);
  gtk_container_add(GTK_CONTAINER(window), image);
  bool drawn = false;
  g_signal_connect_after(image, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer flag) {
                           *static_cast<bool*>(flag) = true;
                           return FALSE;
                         }),
                         &drawn);
  gtk_widget_show_all(window);
  EXPECT_TRUE(pump_until([&] { return drawn; }));
  gdk_display_sync(gdk_display_get_default());
  pump_until([] { return false; }, std::chrono::milliseconds(100));
  GdkWindow* surface = gtk_widget_get_window(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(surface, 0, 0, gdk_window_get_width(surface),
                                               gdk_window_get_height(surface));
  gtk_widget_destroy(window);
  if (shot != nullptr) {
    const std::string path = std::string(HOURGLADE_TEST_OUTPUT_DIR) + "/tray-glyph-" + what +
                             "-" + panel.name + ".png";
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
  }
  return shot;
}

GtkWidget* symbolic_glyph() {
  GtkWidget* image = gtk_image_new_from_icon_name(std::string(kTrayIconName).c_str(),
                                                  GTK_ICON_SIZE_BUTTON);
  gtk_image_set_pixel_size(GTK_IMAGE(image), kPanelIconSize);
  return image;
}

// The fallback pixmap as a panel without the icon theme shows it: never recoloured.
GtkWidget* pixmap_glyph() {
  GInputStream* stream = g_memory_input_stream_new_from_data(kTrayTemplatePng.data(),
                                                             kTrayTemplatePng.size(), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream_at_scale(stream, kPanelIconSize, kPanelIconSize,
                                                          TRUE, nullptr, nullptr);
  g_object_unref(stream);
  GtkWidget* image = gtk_image_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  return image;
}

class TrayGlyph : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The source folder of the glyph stands in for the installed icon theme.
    gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), HOURGLADE_ICONS_DIR);
  }
};

TEST_F(TrayGlyph, SymbolicGlyphReadsOnDarkAndLightPanels) {
  GtkIconInfo* found = gtk_icon_theme_lookup_icon(
      gtk_icon_theme_get_default(), std::string(kTrayIconName).c_str(), kPanelIconSize,
      static_cast<GtkIconLookupFlags>(0));
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(gtk_icon_info_is_symbolic(found));
  g_object_unref(found);
  for (const Panel& panel : {kDarkPanel, kLightPanel}) {
    SCOPED_TRACE(panel.name);
    GdkPixbuf* shot = screenshot_on(panel, "symbolic", symbolic_glyph());
    ASSERT_NE(shot, nullptr);
    const Measure result = measure(shot);
    g_object_unref(shot);
    // The panel's own text contrast (white on near-black, dark grey on near-white) is about
    // 12 to 17; the glyph's solid strokes reach it, and enough of them to draw the hourglass.
    EXPECT_GE(result.best_contrast, 7.0);
    EXPECT_GE(result.ink_pixels, kPanelIconSize * kPanelIconSize / 6);
  }
}

// The reason for the symbolic icon: the black pixmap vanishes into a dark panel. The same
// measure that passes the symbolic glyph above finds no readable ink here.
TEST_F(TrayGlyph, BlackPixmapIsUnreadableOnADarkPanel) {
  GdkPixbuf* shot = screenshot_on(kDarkPanel, "pixmap", pixmap_glyph());
  ASSERT_NE(shot, nullptr);
  const Measure result = measure(shot);
  g_object_unref(shot);
  EXPECT_LT(result.best_contrast, 1.5);
  EXPECT_EQ(result.ink_pixels, 0);
}

// The item's IconPixmap (ARGB32, network byte order) as a panel that draws pixmaps shows it,
// at a panel's icon size.
GdkPixbuf* panel_image_of(GVariant* pixmaps) {
  gint width = 0;
  gint height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  gsize size = 0;
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
  GdkPixbuf* full = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
  guint8* out = gdk_pixbuf_get_pixels(full);
  const int stride = gdk_pixbuf_get_rowstride(full);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guint8* p = argb + (y * width + x) * 4;
      guint8* q = out + y * stride + x * 4;
      q[0] = p[1];
      q[1] = p[2];
      q[2] = p[3];
      q[3] = p[0];
    }
  }
  g_variant_unref(bytes);
  GdkPixbuf* scaled =
      gdk_pixbuf_scale_simple(full, kPanelIconSize, kPanelIconSize, GDK_INTERP_BILINEAR);
  g_object_unref(full);
  return scaled;
}

// What the item sends as its pixmap, taken from the bus as a panel takes it, on a black and on
// a white bar (the extremes of dark and light panels): readable on both, never recoloured.
TEST_F(TrayGlyph, ItemPixmapReadsOnBlackAndWhitePanels) {
  testing::FakeWatcher watcher;
  gtk::TrayBackend backend;
  TrayIconSpec spec;
  spec.id = "hourglade-tray";
  spec.png.assign(kTrayTemplatePng.begin(), kTrayTemplatePng.end());
  ASSERT_TRUE(backend.create(std::move(spec)));
  ASSERT_TRUE(pump_until([&] { return backend.registered_with_watcher(); }));
  GVariant* pixmaps = watcher.property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  GdkPixbuf* image = panel_image_of(pixmaps);
  g_variant_unref(pixmaps);
  for (const Panel& panel : {kBlackPanel, kWhitePanel}) {
    SCOPED_TRACE(panel.name);
    GdkPixbuf* shot = screenshot_on(panel, "item-pixmap", gtk_image_new_from_pixbuf(image));
    ASSERT_NE(shot, nullptr);
    const Measure result = measure(shot);
    g_object_unref(shot);
    EXPECT_GE(result.best_contrast, 7.0);
    EXPECT_GE(result.ink_pixels, kPanelIconSize * kPanelIconSize / 8);
  }
  g_object_unref(image);
}

}  // namespace
}  // namespace hourglade
