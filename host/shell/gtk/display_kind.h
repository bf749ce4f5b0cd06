// Which windowing system the default display speaks. Kept apart from the other GTK sources:
// the X11 header it needs defines macros (Status, None, Bool) that clash with the program's
// names.
#pragma once

namespace hourglade::gtk {

// True when GDK's default display is an X11 one (the legacy tray exists only there).
bool default_display_is_x11();

// True when GDK's default display is a Wayland one (which tells a client nothing of panels).
bool default_display_is_wayland();

}  // namespace hourglade::gtk
