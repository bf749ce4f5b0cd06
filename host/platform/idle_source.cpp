/*
 * Picks an idle time backend for the session and keeps reading from it until it reports that it
 * will not answer. The environment gives an ordered candidate list, a factory makes each
 * candidate, and the first one with a successful reading is kept. The split between `failed` and
 * `never` drives the control flow: the former is worth another try at the next reading, the latter
 * drops a source or starts a waiting period. One mutex covers the source, the backend and the
 * retry time.
 */
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/idle_backends.h"

namespace hourglade {

// Matches whole names only. ServiceUnknown gives `never`, while a name outside the list, such as
// org.freedesktop.DBus.Error.NoReply, gives `failed`.
IdleFailure classify_bus_error(std::string_view error_name) {
  static constexpr std::array<std::string_view, 7> kNever = {
      "org.freedesktop.DBus.Error.ServiceUnknown",   "org.freedesktop.DBus.Error.NameHasNoOwner",
      "org.freedesktop.DBus.Error.UnknownObject",    "org.freedesktop.DBus.Error.UnknownInterface",
      "org.freedesktop.DBus.Error.UnknownMethod",    "org.freedesktop.DBus.Error.NotSupported",
      "org.freedesktop.DBus.Error.InvalidSignature",
  };
  for (std::string_view never : kNever) {
    if (error_name == never) return IdleFailure::never;
  }
  return IdleFailure::failed;
}

const char* idle_backend_name(IdleBackend backend) {
  switch (backend) {
    case IdleBackend::mutter:
      return "mutter";
    case IdleBackend::wayland:
      return "wayland";
    case IdleBackend::screensaver:
      return "screensaver";
    case IdleBackend::x11:
      return "x11";
  }
  return "unknown";
}

// An explicit session type wins over the display variable: "x11" with WAYLAND_DISPLAY set still
// gives the X11 list. The variable decides only for other types, so "tty" with it set counts as
// Wayland.
std::vector<IdleBackend> idle_candidates(const IdleEnvironment& environment) {
  const bool wayland = environment.session_type == "wayland" ||
                       (environment.session_type != "x11" && environment.wayland_display);
  if (wayland) return {IdleBackend::mutter, IdleBackend::wayland, IdleBackend::screensaver};
  return {IdleBackend::mutter, IdleBackend::x11};
}

ChoosingIdleSource::ChoosingIdleSource(std::vector<IdleBackend> candidates, Make make, Clock now,
                                       std::chrono::steady_clock::duration retry_interval)
    : candidates_(std::move(candidates)),
      make_(std::move(make)),
      now_(std::move(now)),
      retry_interval_(retry_interval) {}

std::optional<IdleBackend> ChoosingIdleSource::backend() {
  std::lock_guard lock(mutex_);
  return backend_;
}

IdleReading ChoosingIdleSource::idle_time() {
  std::lock_guard lock(mutex_);
  if (source_) {
    IdleReading reading = source_->idle_time();
    // A passing failure keeps the source, so one time-out does not cause a switch to another
    // backend.
    if (reading || reading.error() == IdleFailure::failed) return reading;
    source_.reset();
    backend_.reset();
    // Clearing the retry time lets the choice below run within this same reading.
    next_choice_at_.reset();
  }
  const auto now = now_();
  // If every candidate said `never` at 100 s, the default interval answers `never` without asking
  // anyone until 160 s, when the next reading chooses again.
  if (next_choice_at_ && now < *next_choice_at_) return std::unexpected(IdleFailure::never);
  return choose(now);
}

// The caller must hold the mutex, since this replaces the shared state. Candidates are made and
// read one at a time, and those that do not answer are released before the next is tried.
IdleReading ChoosingIdleSource::choose(std::chrono::steady_clock::time_point now) {
  std::shared_ptr<IdleSource> answered;
  IdleReading first_reading = std::unexpected(IdleFailure::never);
  const IdleChoice choice = choose_idle_backend(candidates_, [&](IdleBackend backend) {
    std::shared_ptr<IdleSource> candidate = make_(backend);
    if (!candidate) return IdleReading(std::unexpected(IdleFailure::never));
    IdleReading reading = candidate->idle_time();
    if (reading) {
      // Keeps the very source that answered, along with its reading, so the winner need not be
      // made or asked a second time.
      answered = std::move(candidate);
      first_reading = reading;
    }
    return reading;
  });
  if (choice.backend) {
    if (backend_ != choice.backend) {
      std::fprintf(stderr, "idle time from %s\n", idle_backend_name(*choice.backend));
    }
    source_ = std::move(answered);
    backend_ = choice.backend;
    next_choice_at_.reset();
    return first_reading;
  }
  // One passing failure among the candidates is enough to skip the waiting period, even if the
  // others said `never`.
  if (choice.ask_again_soon) {
    next_choice_at_.reset();
    return std::unexpected(IdleFailure::failed);
  }
  next_choice_at_ = now + retry_interval_;
  return std::unexpected(IdleFailure::never);
}

ChoosingIdleSource::Make system_idle_backends(wl_display* toolkit_wayland) {
  // Bound on first use and kept across choices: a Wayland source made and dropped at every
  // retry then leaves nothing behind on the connection. The choosing source calls this under
  // its lock.
  std::shared_ptr<WaylandIdleConnection> wayland;
  // The lambda is mutable because it replaces its captured connection when that breaks. Sources
  // made earlier hold their own share of the old one, so it stays alive until they are dropped.
  return [toolkit_wayland, wayland](IdleBackend backend) mutable -> std::shared_ptr<IdleSource> {
    switch (backend) {
      case IdleBackend::mutter:
        return make_mutter_idle_source();
      case IdleBackend::wayland:
        if (!wayland || wayland_idle_connection_broken(*wayland)) {
          wayland = connect_wayland_idle(toolkit_wayland);
        }
        return make_wayland_idle_source(wayland);
      case IdleBackend::screensaver:
        return make_screensaver_idle_source();
      case IdleBackend::x11:
        return make_x11_idle_source();
    }
    return nullptr;
  };
}

std::shared_ptr<IdleSource> make_system_idle_source(wl_display* toolkit_wayland) {
  IdleEnvironment environment;
  if (const char* type = std::getenv("XDG_SESSION_TYPE")) environment.session_type = type;
  const char* wayland_display = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as no Wayland display.
  environment.wayland_display = wayland_display && *wayland_display;
  return std::make_shared<ChoosingIdleSource>(idle_candidates(environment),
                                              system_idle_backends(toolkit_wayland));
}

}  // namespace hourglade
