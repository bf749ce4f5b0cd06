#include "shell/tray_glyph.h"

#include <algorithm>

namespace hourglade {

RgbaImage outlined_glyph(const RgbaImage& glyph, int radius) {
  const int width = glyph.width;
  const int height = glyph.height;
  auto alpha = [&](int x, int y) {
    return glyph.pixels[(static_cast<std::size_t>(y) * width + x) * 4 + 3];
  };
  RgbaImage out{width, height, std::vector<std::uint8_t>(glyph.pixels.size(), 0)};
  const int reach = radius * radius;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // The outline's coverage here: the strongest ink within a disc of the radius.
      std::uint8_t halo = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          const int nx = x + dx;
          const int ny = y + dy;
          if (dx * dx + dy * dy > reach || nx < 0 || ny < 0 || nx >= width || ny >= height) {
            continue;
          }
          halo = std::max(halo, alpha(nx, ny));
        }
      }
      // Black ink over white: ink a, outline h beneath it. The result's alpha is
      // a + h (1 - a) and its grey is the outline's share of it.
      const double ink = alpha(x, y) / 255.0;
      const double under = halo / 255.0;
      const double total = ink + under * (1 - ink);
      const double grey = total > 0 ? under * (1 - ink) / total : 0;
      std::uint8_t* p = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 4];
      const auto level = static_cast<std::uint8_t>(grey * 255 + 0.5);
      p[0] = p[1] = p[2] = level;
      p[3] = static_cast<std::uint8_t>(total * 255 + 0.5);
    }
  }
  return out;
}

bool label_replaces_icon(std::string_view current_desktop) {
  while (!current_desktop.empty()) {
    const std::size_t colon = current_desktop.find(':');
    if (current_desktop.substr(0, colon) == "MATE") return true;
    if (colon == std::string_view::npos) break;
    current_desktop.remove_prefix(colon + 1);
  }
  return false;
}

TrayTooltip tray_tooltip(std::string_view name, std::string_view title, std::string_view note) {
  return {std::string(name) + std::string(title), std::string(note)};
}

}  // namespace hourglade
