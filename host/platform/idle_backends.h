// Idle time backends, one per file; make_system_idle_source() picks one.
#pragma once

#include <memory>
#include <string>

#include "platform/idle.h"

namespace hourglade {

// The XScreenSaver extension on the given X display (empty: the one DISPLAY names). The display
// connection is opened on first use and is used under the source's own lock.
std::shared_ptr<IdleSource> make_x11_idle_source(std::string display_name = {});
inline constexpr const char* kMutterIdleBusName = "org.gnome.Mutter.IdleMonitor";
inline constexpr const char* kScreenSaverBusName = "org.freedesktop.ScreenSaver";

// org.gnome.Mutter.IdleMonitor.GetIdletime on the session bus (GNOME on Wayland).
std::shared_ptr<IdleSource> make_mutter_idle_source();
// org.freedesktop.ScreenSaver.GetSessionIdleTime on the session bus (KDE on Wayland).
std::shared_ptr<IdleSource> make_screensaver_idle_source();
// A source that never has the idle time: ticks are skipped.
std::shared_ptr<IdleSource> make_unavailable_idle_source();
// Whether the session bus has an owner of the name.
bool bus_name_has_owner(const char* name);

// Where the idle time comes from. On X11 the X server's counter sees all input. On Wayland it
// sees only input to X11 windows, so a user working in native apps would look idle: there the
// desktop's own service is asked, and without one the idle time is unavailable rather than
// guessed.
enum class IdleBackend { x11, mutter, screensaver, unavailable };
struct IdleEnvironment {
  std::string session_type;  // XDG_SESSION_TYPE
  bool mutter_on_bus = false;
  bool screensaver_on_bus = false;
};
IdleBackend choose_idle_backend(const IdleEnvironment& environment);

}  // namespace hourglade
