// The main window's first size against the monitor's work area.
#include <gtest/gtest.h>

#include "shell/window_fit.h"

namespace hourglade {
namespace {

constexpr Extent kConfigured{430, 720};
constexpr Extent kMinimum{380, 620};
constexpr Extent kTitleBar{0, 47};

struct FitCase {
  const char* name;
  Extent work_area;
  Extent chrome;
  Extent expected;
};

class FirstSize : public ::testing::TestWithParam<FitCase> {};

TEST_P(FirstSize, FitsTheWorkAreaButNotBelowTheMinimum) {
  EXPECT_EQ(fit_first_size(kConfigured, kMinimum, GetParam().work_area, GetParam().chrome),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, FirstSize,
    ::testing::Values(
        FitCase{"large", {1920, 1040}, kTitleBar, {430, 720}},
        FitCase{"exactly_fits", {1280, 767}, kTitleBar, {430, 720}},
        // 800 px less a 44 px panel: the page gives up what the title bar needs.
        FitCase{"panel_on_800", {1280, 756}, kTitleBar, {430, 709}},
        // Below the minimum the minimum gives way, so the window and its buttons stay on
        // screen (the page scrolls): 1024x600 less a panel; 1920x1080 at 2x less a panel.
        FitCase{"short_screen", {1024, 600}, kTitleBar, {430, 553}},
        FitCase{"full_hd_at_2x", {960, 516}, kTitleBar, {430, 469}},
        FitCase{"narrow_screen", {400, 900}, {10, 47}, {390, 720}},
        FitCase{"narrower_than_minimum", {360, 900}, {10, 47}, {350, 720}},
        // It gives way no further than the smallest content the page still works in.
        FitCase{"tiny_screen", {320, 240}, kTitleBar, {320, 240}},
        FitCase{"unknown_work_area", {0, 0}, kTitleBar, {430, 720}}),
    [](const auto& p) { return std::string(p.param.name); });

// The window's minimum: the configured one where it fits, else the room the work area leaves.
TEST(MinimumSize, GivesWayToTheWorkAreaDownToTheSmallestContent) {
  const struct {
    Extent work_area;
    Extent expected;
  } cases[] = {
      {{1920, 1040}, {380, 620}},  // fits: the configured minimum
      {{960, 516}, {380, 469}},    // 1920x1080 at 2x less a panel: 516 − 47
      {{1440, 876}, {380, 620}},   // 2880x1800 at 2x: fits
      {{200, 200}, {240, 240}},    // never below the smallest content
      {{0, 0}, {380, 620}},        // not known: the configured minimum
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_minimum_size(kMinimum, c.work_area, kTitleBar), c.expected)
        << c.work_area.width << "x" << c.work_area.height;
  }
}

// Where the panels are not known (Wayland), a 720 px page on an 800 px monitor still clears a
// panel of Plasma's or GNOME's height; where they are known, the reported area is used as it is.
TEST(FirstSizeWithoutPanels, KeepsRoomForAPanelOnlyWhereThePanelsAreUnknown) {
  const struct {
    Extent reported;
    bool panels_known;
    Extent expected_size;
  } cases[] = {
      {{1280, 800}, false, {430, 705}},   // 800 − 48 − 47
      {{1280, 756}, true, {430, 709}},    // X11: the panel is already left out
      {{1920, 1080}, false, {430, 720}},  // room to spare either way
      {{0, 0}, false, {430, 720}},        // no monitor: the configured size
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_first_size(kConfigured, kMinimum, usable_work_area(c.reported, c.panels_known),
                             kTitleBar),
              c.expected_size)
        << c.reported.width << "x" << c.reported.height << " panels known " << c.panels_known;
  }
}

}  // namespace
}  // namespace hourglade
