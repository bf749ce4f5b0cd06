// The main window's first size on the monitor it opens on.
#pragma once

namespace hourglade {

struct Extent {
  int width = 0;
  int height = 0;
  bool operator==(const Extent&) const = default;
};

// The smallest content size the window allows on this work area: the configured minimum, or
// less where the window at its minimum would not fit (a small screen at 2x scale leaves 960x540
// logical pixels), so that the window and every button of its page stay on screen; the page
// scrolls below its own minimum. It never goes below kSmallestContent. A work area with no size
// (not known) leaves the minimum.
Extent fit_minimum_size(Extent minimum, Extent work_area, Extent chrome);

// The content size to open with: the configured size, made smaller where the window (the
// content plus the window's own chrome, such as its title bar) would not fit the monitor's
// work area (the monitor less its panels), but never below the fitted minimum above. A work
// area with no size (not known) leaves the configured size.
Extent fit_first_size(Extent configured, Extent minimum, Extent work_area, Extent chrome);

// Below this the page has no room for its own controls: a minimum never gives way further.
constexpr Extent kSmallestContent{240, 240};

// The room one panel of a common desktop takes (GNOME's top bar 32 px, Plasma's 44 px, a
// 30 px wlroots bar), kept free where the panels are not known.
constexpr int kUnknownPanelsHeight = 48;

// The work area to fit the first size to. Wayland tells a client nothing of the desktop's
// panels, so there the toolkit's work area is the whole monitor: keep room for a panel, as
// the compositor places a window taller than the free space partly under it.
Extent usable_work_area(Extent reported, bool panels_known);

}  // namespace hourglade
