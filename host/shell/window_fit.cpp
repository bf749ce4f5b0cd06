/*
 * Fits width and height independently: the minimum is shrunk to the work area first, then bounds
 * the opening size from below.
 */
#include "shell/window_fit.h"

#include <algorithm>

namespace hourglade {

namespace {
int fit_minimum(int minimum, int smallest, int available, int chrome) {
  if (available <= 0) return minimum;
  // The inner min keeps clamp's lower bound from exceeding its upper one, which would be
  // undefined: a minimum of 200 stays 200.
  return std::clamp(available - chrome, std::min(minimum, smallest), minimum);
}

int fit(int configured, int minimum, int available, int chrome) {
  if (available <= 0) return configured;
  return std::max(minimum, std::min(configured, available - chrome));
}
}  // namespace

Extent fit_minimum_size(Extent minimum, Extent work_area, Extent chrome) {
  return {fit_minimum(minimum.width, kSmallestContent.width, work_area.width, chrome.width),
          fit_minimum(minimum.height, kSmallestContent.height, work_area.height, chrome.height)};
}

Extent fit_first_size(Extent configured, Extent minimum, Extent work_area, Extent chrome) {
  const Extent least = fit_minimum_size(minimum, work_area, chrome);
  return {fit(configured.width, least.width, work_area.width, chrome.width),
          fit(configured.height, least.height, work_area.height, chrome.height)};
}

Extent usable_work_area(Extent reported, bool panels_known) {
  if (panels_known || reported.height <= 0) return reported;
  // A height of 1080 becomes 1032; 48 or less becomes 0, which the fitting functions above take as
  // not known.
  return {reported.width, std::max(0, reported.height - kUnknownPanelsHeight)};
}

}  // namespace hourglade
