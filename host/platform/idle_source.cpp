#include <cstdlib>
#include <string_view>

#include "platform/idle_backends.h"

namespace hourglade {

namespace {

class UnavailableIdleSource final : public IdleSource {
 public:
  std::optional<std::chrono::milliseconds> idle_time() override { return std::nullopt; }
};

}  // namespace

IdleBackend choose_idle_backend(const IdleEnvironment& environment) {
  if (environment.session_type != "wayland") return IdleBackend::x11;
  if (environment.mutter_on_bus) return IdleBackend::mutter;
  if (environment.screensaver_on_bus) return IdleBackend::screensaver;
  return IdleBackend::unavailable;
}

std::shared_ptr<IdleSource> make_unavailable_idle_source() {
  return std::make_shared<UnavailableIdleSource>();
}

std::shared_ptr<IdleSource> make_system_idle_source() {
  IdleEnvironment environment;
  if (const char* type = std::getenv("XDG_SESSION_TYPE")) environment.session_type = type;
  if (environment.session_type == "wayland") {
    environment.mutter_on_bus = bus_name_has_owner(kMutterIdleBusName);
    environment.screensaver_on_bus = bus_name_has_owner(kScreenSaverBusName);
  }
  switch (choose_idle_backend(environment)) {
    case IdleBackend::x11:
      return make_x11_idle_source();
    case IdleBackend::mutter:
      return make_mutter_idle_source();
    case IdleBackend::screensaver:
      return make_screensaver_idle_source();
    case IdleBackend::unavailable:
      break;
  }
  return make_unavailable_idle_source();
}

}  // namespace hourglade
