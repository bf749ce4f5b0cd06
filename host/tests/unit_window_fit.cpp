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
        FitCase{"short_screen", {1024, 600}, kTitleBar, {430, 620}},
        FitCase{"narrow_screen", {400, 900}, {10, 47}, {390, 720}},
        FitCase{"tiny_screen", {320, 240}, kTitleBar, {380, 620}},
        FitCase{"unknown_work_area", {0, 0}, kTitleBar, {430, 720}}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace hourglade
