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

std::string tray_tooltip_text(std::string_view title, std::string_view note) {
  const std::size_t start = title.find_first_not_of(' ');
  std::string text(start == std::string_view::npos ? std::string_view{} : title.substr(start));
  if (!note.empty()) {
    if (!text.empty()) text += '\n';
    text += note;
  }
  return text;
}

}  // namespace hourglade
