// Idle time backends, one per file; make_system_idle_source() picks one.
#pragma once

#include <memory>
#include <string>

#include "platform/idle.h"

namespace hourglade {

// The XScreenSaver extension on the given X display (empty: the one DISPLAY names). The display
// connection is opened on first use and is used under the source's own lock.
std::shared_ptr<IdleSource> make_x11_idle_source(std::string display_name = {});
// org.gnome.Mutter.IdleMonitor.GetIdletime on the session bus (GNOME on Wayland).
std::shared_ptr<IdleSource> make_mutter_idle_source();
// Whether the session bus has an owner of org.gnome.Mutter.IdleMonitor.
bool mutter_idle_monitor_available();

}  // namespace hourglade
