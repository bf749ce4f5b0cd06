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

// The tooltip's text below its title: the running time (the tray title without its leading
// space) and, on a line of its own, the note; either may be empty.
std::string tray_tooltip_text(std::string_view title, std::string_view note);

}  // namespace hourglade
