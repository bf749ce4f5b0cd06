#include <cstdlib>
#include <string_view>

#include "platform/idle_backends.h"

namespace hourglade {

std::shared_ptr<IdleSource> make_system_idle_source() {
  // On Wayland the X server (if any) sees only its own clients' input, so GNOME's own idle
  // monitor is the one to ask there.
  const char* session_type = std::getenv("XDG_SESSION_TYPE");
  if (session_type && std::string_view(session_type) == "wayland" &&
      mutter_idle_monitor_available()) {
    return make_mutter_idle_source();
  }
  return make_x11_idle_source();
}

}  // namespace hourglade
