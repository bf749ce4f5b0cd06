#include "shell/gtk/start_placeholder.h"

namespace hourglade::gtk {

namespace {

// The boot screen's layout: a column centred in the page, the mark (30 px high, drawn from a
// 264 × 260 artwork) above one line of 13 px text, 16 px apart.
constexpr double kMarkHeight = 30;
constexpr double kArtWidth = 264, kArtHeight = 260;
constexpr double kGap = 16;
constexpr double kTextLine = 17;  // the line box of 13 px text in the page's font

void fill_rgb(cairo_t* cr, unsigned rgb) {
  // Cairo takes channels from 0 to 1: 0xff0066 becomes 1.0, 0 and 0.4.
  cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                       (rgb & 0xff) / 255.0);
}

// The mark in artwork coordinates: the accent blob with the clock hand (two round-ended bars).
void draw_mark(cairo_t* cr) {
  cairo_move_to(cr, 138, 6);
  cairo_curve_to(cr, 196, 4, 246, 30, 258, 88);
  cairo_curve_to(cr, 268, 140, 252, 198, 206, 232);
  cairo_curve_to(cr, 164, 262, 96, 262, 52, 232);
  cairo_curve_to(cr, 14, 206, -2, 156, 6, 108);
  cairo_curve_to(cr, 14, 54, 72, 8, 138, 6);
  cairo_close_path(cr);
  fill_rgb(cr, 0xff0066);
  cairo_fill(cr);

  // In artwork units, so about 3.5 px once on_draw has scaled by 30/260.
  cairo_set_line_width(cr, 30);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_move_to(cr, 132, 58);
  cairo_line_to(cr, 132, 130);
  cairo_stroke(cr);
  cairo_move_to(cr, 132, 130);
  cairo_line_to(cr, 88, 186);
  cairo_stroke(cr);
}

gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
  const auto* colours = static_cast<const PageColours*>(data);
  gdk_cairo_set_source_rgba(cr, &colours->background);
  cairo_paint(cr);

  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  const double scale = kMarkHeight / kArtHeight;
  const double column = kMarkHeight + kGap + kTextLine;
  cairo_save(cr);
  // The text line is not drawn, but its height counts, so the mark sits above the centre: in 800 ×
  // 600 the column is 63 px high and the mark starts at about (384.8, 268.5). Translating before
  // scaling keeps these offsets in widget pixels.
  cairo_translate(cr, (width - kArtWidth * scale) / 2, (height - column) / 2);
  cairo_scale(cr, scale, scale);
  draw_mark(cr);
  cairo_restore(cr);
  return TRUE;
}

}  // namespace

bool system_prefers_dark(GtkSettings* settings) {
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  if (settings != nullptr) {
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name",
                 &theme, nullptr);
  }
  const bool dark_theme = theme != nullptr && g_str_has_suffix(theme, "-dark");
  g_free(theme);
  // Either setting is enough; GTK_THEME is read only when neither says dark, and counts only with
  // the ":dark" variant, as in "Adwaita:dark".
  if (prefer_dark || dark_theme) return true;
  const char* forced = g_getenv("GTK_THEME");
  return forced != nullptr && g_str_has_suffix(forced, ":dark");
}

PageColours page_colours(bool dark) {
  PageColours colours{.background = {}, .dark = dark};
  gdk_rgba_parse(&colours.background, dark ? "#03090b" : "#f7f7f9");
  return colours;
}

GtkWidget* start_placeholder_new(const PageColours& colours) {
  GtkWidget* area = gtk_drawing_area_new();
  // The signal connection owns this copy and deletes it when the handler goes, so the caller's
  // colours need not outlive the call.
  auto* kept = new PageColours(colours);
  g_signal_connect_data(area, "draw", G_CALLBACK(on_draw), kept,
                        [](gpointer data, GClosure*) { delete static_cast<PageColours*>(data); },
                        GConnectFlags(0));
  return area;
}

}  // namespace hourglade::gtk
