// The system idle time: time since the last keyboard, pointer or other input.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

namespace hourglade {

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  // The idle duration, or nullopt when it cannot be read.
  virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
};

// XScreenSaver on X11, the Mutter idle monitor on a GNOME Wayland session.
std::shared_ptr<IdleSource> make_system_idle_source();

}  // namespace hourglade
