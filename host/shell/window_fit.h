// The main window's first size on the monitor it opens on.
#pragma once

namespace hourglade {

struct Extent {
  int width = 0;
  int height = 0;
  bool operator==(const Extent&) const = default;
};

// The content size to open with: the configured size, made smaller where the window (the
// content plus the window's own chrome, such as its title bar) would not fit the monitor's
// work area (the monitor less its panels), but never below the minimum. A work area with no
// size (not known) leaves the configured size.
Extent fit_first_size(Extent configured, Extent minimum, Extent work_area, Extent chrome);

}  // namespace hourglade
