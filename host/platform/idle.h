// The system idle time: time since the last keyboard, pointer or other input.
#pragma once

#include <chrono>
#include <expected>
#include <memory>

struct wl_display;

namespace hourglade {

// Why a reading failed.
enum class IdleFailure {
  // This time only (a time-out, a busy service): the next reading may well succeed.
  failed,
  // The source will not answer on this desktop (no such service, not supported, no display).
  never,
};

// The idle duration, or why it could not be read.
using IdleReading = std::expected<std::chrono::milliseconds, IdleFailure>;

class IdleSource {
 public:
  virtual ~IdleSource() = default;
  virtual IdleReading idle_time() = 0;
};

// The desktop's own idle source, chosen by what answers (see choose_idle_backend), and chosen
// again later while none answers. Its reading fails with `never` while this desktop has none.
// toolkit_wayland is the toolkit's own Wayland connection, which a Wayland idle source then
// shares (it must outlive the source); none when the toolkit is not on Wayland.
std::shared_ptr<IdleSource> make_system_idle_source(wl_display* toolkit_wayland = nullptr);

}  // namespace hourglade
