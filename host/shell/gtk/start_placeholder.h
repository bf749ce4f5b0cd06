#pragma once
// What the window shows from its first frame until the page has painted: the page's background
// in the system's colour scheme with the brand mark where the page's boot screen draws it, so
// the window never shows a blank or white frame and the hand-over to the page does not flash.
#include <gtk/gtk.h>

namespace hourglade::gtk {

struct PageColours {
  GdkRGBA background;
  bool dark;
};

// Whether the system asks for dark colours, decided as the web view decides the page's
// `prefers-color-scheme`: the GTK setting that prefers a dark theme, a theme named "…-dark", or
// a GTK_THEME of the form "NAME:dark".
bool system_prefers_dark(GtkSettings* settings);

// The page's background in that scheme (#f7f7f9 light, #03090b dark).
PageColours page_colours(bool dark);

// A widget that paints the background and the brand mark, 30 px high, centred as the boot
// screen centres it (above its one line of text).
GtkWidget* start_placeholder_new(const PageColours& colours);

}  // namespace hourglade::gtk
