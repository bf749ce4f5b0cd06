// What panels receive of the tray glyph: the outlined pixmap and the tooltip.
#include <gtest/gtest.h>

#include "shell/tray_glyph.h"

namespace hourglade {
namespace {

// A transparent image with opaque black ink at the given points.
RgbaImage ink_at(int width, int height, std::initializer_list<std::pair<int, int>> points,
                 std::uint8_t alpha = 255) {
  RgbaImage image{width, height, std::vector<std::uint8_t>(width * height * 4, 0)};
  for (auto [x, y] : points) image.pixels[(y * width + x) * 4 + 3] = alpha;
  return image;
}

struct Pixel {
  int grey;
  int alpha;
};
Pixel at(const RgbaImage& image, int x, int y) {
  const std::uint8_t* p = &image.pixels[(y * image.width + x) * 4];
  EXPECT_TRUE(p[0] == p[1] && p[1] == p[2]) << "not grey at " << x << "," << y;
  return {p[0], p[3]};
}

TEST(OutlinedGlyph, InkStaysBlackAndAWhiteRingOfTheRadiusSurroundsIt) {
  const RgbaImage glyph = ink_at(9, 9, {{4, 4}});
  const RgbaImage out = outlined_glyph(glyph, 2);
  ASSERT_EQ(out.width, 9);
  ASSERT_EQ(out.pixels.size(), glyph.pixels.size());
  struct Case {
    int x, y;
    int grey, alpha;
  };
  const Case cases[] = {
      {4, 4, 0, 255},    // the ink itself
      {6, 4, 255, 255},  // two pixels right: inside the ring
      {4, 2, 255, 255},  // two pixels up
      {5, 5, 255, 255},  // diagonal, distance 1.4
      {6, 6, 0, 0},      // diagonal, distance 2.8: outside the disc
      {7, 4, 0, 0},      // three pixels away
      {0, 0, 0, 0},      // far corner
  };
  for (const Case& c : cases) {
    const Pixel p = at(out, c.x, c.y);
    EXPECT_EQ(p.alpha, c.alpha) << c.x << "," << c.y;
    if (c.alpha > 0) {
      EXPECT_EQ(p.grey, c.grey) << c.x << "," << c.y;
    }
  }
}

TEST(OutlinedGlyph, HalfCoveredEdgeBlendsInkOverOutline) {
  // An anti-aliased edge pixel next to solid ink: half black over the full outline beneath.
  RgbaImage glyph = ink_at(5, 1, {{1, 0}});
  glyph.pixels[2 * 4 + 3] = 128;
  const RgbaImage out = outlined_glyph(glyph, 1);
  const Pixel edge = at(out, 2, 0);
  EXPECT_EQ(edge.alpha, 255);
  EXPECT_NEAR(edge.grey, 127, 1);
  // Beyond it the outline's own coverage follows the strongest ink in reach.
  EXPECT_EQ(at(out, 3, 0).alpha, 128);
  EXPECT_EQ(at(out, 3, 0).grey, 255);
}

TEST(OutlinedGlyph, ColouredInputKeepsOnlyItsShape) {
  RgbaImage glyph = ink_at(3, 3, {{1, 1}});
  glyph.pixels[(1 * 3 + 1) * 4 + 0] = 200;  // a red pixel: the template's colour is ignored
  const RgbaImage out = outlined_glyph(glyph, 1);
  EXPECT_EQ(at(out, 1, 1).grey, 0);
  EXPECT_EQ(at(out, 1, 1).alpha, 255);
}

TEST(OutlinedGlyph, EmptyGlyphGivesAnEmptyImage) {
  const RgbaImage out = outlined_glyph(ink_at(4, 4, {}), 2);
  for (std::size_t i = 3; i < out.pixels.size(); i += 4) EXPECT_EQ(out.pixels[i], 0);
}

struct TooltipCase {
  const char* title;
  const char* note;
  TrayTooltip tooltip;
};

class TrayTooltipOf : public ::testing::TestWithParam<TooltipCase> {};

// The running time goes in the title, which every host shows (LXQt shows nothing else); the
// note alone is the text.
TEST_P(TrayTooltipOf, NameWithTheRunningTimeThenTheNote) {
  const TrayTooltip tip = tray_tooltip("Hourglade", GetParam().title, GetParam().note);
  EXPECT_EQ(tip.title, GetParam().tooltip.title);
  EXPECT_EQ(tip.text, GetParam().tooltip.text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrayTooltipOf,
    ::testing::Values(TooltipCase{"", "", {"Hourglade", ""}},
                      TooltipCase{" 1:05", "", {"Hourglade 1:05", ""}},
                      TooltipCase{" 105:00", "", {"Hourglade 105:00", ""}},
                      TooltipCase{"", "Idle detection is unavailable",
                                  {"Hourglade", "Idle detection is unavailable"}},
                      TooltipCase{" 0:07", "Idle detection is unavailable",
                                  {"Hourglade 0:07", "Idle detection is unavailable"}}));

TEST(LabelReplacesIcon, OnlyWhereMateIsAmongTheDesktops) {
  struct Case {
    const char* desktops;
    bool replaces;
  };
  const Case cases[] = {{"MATE", true},         {"X-Foo:MATE", true}, {"MATE:X-Foo", true},
                        {"X-Cinnamon", false},  {"GNOME", false},     {"ubuntu:GNOME", false},
                        {"LXQt", false},        {"XFCE", false},      {"KDE", false},
                        {"", false},            {"MATEY", false},     {"mate", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(label_replaces_icon(c.desktops), c.replaces) << c.desktops;
  }
}

}  // namespace
}  // namespace hourglade
