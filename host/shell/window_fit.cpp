#include "shell/window_fit.h"

#include <algorithm>

namespace hourglade {

namespace {
int fit(int configured, int minimum, int available, int chrome) {
  if (available <= 0) return configured;
  return std::max(minimum, std::min(configured, available - chrome));
}
}  // namespace

Extent fit_first_size(Extent configured, Extent minimum, Extent work_area, Extent chrome) {
  return {fit(configured.width, minimum.width, work_area.width, chrome.width),
          fit(configured.height, minimum.height, work_area.height, chrome.height)};
}

Extent usable_work_area(Extent reported, bool panels_known) {
  if (panels_known || reported.height <= 0) return reported;
  return {reported.width, std::max(0, reported.height - kUnknownPanelsHeight)};
}

}  // namespace hourglade
