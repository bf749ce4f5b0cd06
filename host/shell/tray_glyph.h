// What panels receive of the tray glyph besides its symbolic icon.
//
// The glyph is drawn as a template: black, with only the alpha channel giving its shape, for
// the system to tint. Panels that take the item's pixmap (GNOME's AppIndicator extension
// without the icon theme, waybar, XFCE's status-notifier plugin, KDE when the name is not
// found) draw it as it is, so a black glyph alone vanishes on a dark bar. The pixmap the item
// sends is therefore the glyph with a light outline: the black ink reads on light panels, the
// outline on dark ones.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hourglade {

// An RGBA image, 8 bits per channel, rows without padding.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// The glyph (any colours; its alpha is the shape) drawn black over a white outline `radius`
// pixels wide around its ink. Pixels of the glyph keep their alpha; the outline fills the
// rest of each pixel within the radius of ink.
RgbaImage outlined_glyph(const RgbaImage& glyph, int radius);

// The item's tooltip: its title is the app's name followed by the tray title (the running
// time, which starts with a space), since some hosts show only the title (LXQt) and others
// show title and text (KDE, XFCE); the text is the note alone, so nothing shows twice.
// Whether the desktop's tray draws the item's label in place of its icon, so that the item
// must offer no label there: MATE's notification area shows any XAyatanaLabel, even an empty
// one, instead of the icon (its button shows either a label or an image). `current_desktop`
// is XDG_CURRENT_DESKTOP: desktop names separated by colons.
bool label_replaces_icon(std::string_view current_desktop);

struct TrayTooltip {
  std::string title;
  std::string text;
};
TrayTooltip tray_tooltip(std::string_view name, std::string_view title, std::string_view note);

}  // namespace hourglade
