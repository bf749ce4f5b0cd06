// Idle time backends, one per file, and how one of them is chosen.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/idle.h"

namespace hourglade {

// The XScreenSaver extension on the given X display (empty: the one DISPLAY names). The display
// connection is opened on first use and is used under the source's own lock.
std::shared_ptr<IdleSource> make_x11_idle_source(std::string display_name = {});
inline constexpr const char* kMutterIdleBusName = "org.gnome.Mutter.IdleMonitor";
inline constexpr const char* kScreenSaverBusName = "org.freedesktop.ScreenSaver";

// org.gnome.Mutter.IdleMonitor.GetIdletime on the session bus (GNOME).
std::shared_ptr<IdleSource> make_mutter_idle_source();
// org.freedesktop.ScreenSaver.GetSessionIdleTime on the session bus (KDE on Wayland, where it
// answers at all).
std::shared_ptr<IdleSource> make_screensaver_idle_source();
// The compositor's globals that Wayland idle sources use (the registry, the seat and the idle
// managers), bound once on the given connection, or on a connection of its own to
// WAYLAND_DISPLAY when given none, and kept while this handle or a source made from it lives.
// Some of them cannot be destroyed in the compositor before the connection closes, so sources
// made and dropped again and again share one of these.
class WaylandIdleConnection;
std::shared_ptr<WaylandIdleConnection> connect_wayland_idle(wl_display* display = nullptr);
// Whether the connection has failed (a protocol error, the compositor gone).
bool wayland_idle_connection_broken(WaylandIdleConnection& connection);
// The compositor's idle notices (ext-idle-notify-v1, else org_kde_kwin_idle) through the
// connection's globals; dropping the source destroys its notification. Its readings fail with
// `never` when the compositor offers neither protocol or the connection breaks.
std::shared_ptr<IdleSource> make_wayland_idle_source(
    std::shared_ptr<WaylandIdleConnection> connection);
// The same on a connection of its own to the display (see connect_wayland_idle).
std::shared_ptr<IdleSource> make_wayland_idle_source(wl_display* display = nullptr);
// Whether the session bus has an owner of the name.
bool bus_name_has_owner(const char* name);

// How a D-Bus error answer counts: the errors that say the name, object, interface or method is
// not there, or that the method is not supported, mean `never`; anything else (a time-out, a
// failure inside the service) is `failed`.
IdleFailure classify_bus_error(std::string_view error_name);

// Where the idle time can come from, in the order they are asked.
enum class IdleBackend { mutter, wayland, screensaver, x11 };
const char* idle_backend_name(IdleBackend backend);

struct IdleEnvironment {
  std::string session_type;      // XDG_SESSION_TYPE
  bool wayland_display = false;  // WAYLAND_DISPLAY names a compositor
};

// The backends worth asking, best first. Mutter's monitor sees all input wherever GNOME runs.
// On Wayland the X server's counter sees only input to X11 windows, so it is never asked
// there; the compositor's idle protocols come next, then the screen saver interface. On X11
// the X server's counter sees all input; the screen saver interface is not asked there, as
// X11 screen savers answer it in other units or only once the screen saver is active.
std::vector<IdleBackend> idle_candidates(const IdleEnvironment& environment);

// What asking one backend gave: its first reading, or why it had none.
struct IdleChoice {
  std::optional<IdleBackend> backend;  // the first candidate that answered
  // None answered, but one failed only this time: worth asking again soon.
  bool ask_again_soon = false;
};
template <class Ask>  // Ask: IdleReading(IdleBackend)
IdleChoice choose_idle_backend(const std::vector<IdleBackend>& candidates, Ask&& ask) {
  IdleChoice choice;
  for (IdleBackend backend : candidates) {
    const IdleReading reading = ask(backend);
    if (reading) {
      choice.backend = backend;
      choice.ask_again_soon = false;
      return choice;
    }
    if (reading.error() == IdleFailure::failed) choice.ask_again_soon = true;
  }
  return choice;
}

// The source the monitor reads: the chosen backend's readings. A chosen backend that answers
// `never` (its service left the bus, the compositor went away) is dropped and the choice is
// made again at once. While none answers, its reading fails: `failed` while a candidate failed
// only this time (asked again at the next reading), else `never` (asked again every
// retry_interval, so that a source that appears later is taken). Thread-safe.
class ChoosingIdleSource final : public IdleSource {
 public:
  using Make = std::function<std::shared_ptr<IdleSource>(IdleBackend)>;  // none: not here
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kRetryInterval{60};

  ChoosingIdleSource(
      std::vector<IdleBackend> candidates, Make make,
      Clock now = [] { return std::chrono::steady_clock::now(); },
      std::chrono::steady_clock::duration retry_interval = kRetryInterval);
  IdleReading idle_time() override;
  // The backend in use, none while none answers.
  std::optional<IdleBackend> backend();

 private:
  IdleReading choose(std::chrono::steady_clock::time_point now);

  std::mutex mutex_;
  std::vector<IdleBackend> candidates_;
  Make make_;
  Clock now_;
  std::chrono::steady_clock::duration retry_interval_;
  std::shared_ptr<IdleSource> source_;
  std::optional<IdleBackend> backend_;
  std::optional<std::chrono::steady_clock::time_point> next_choice_at_;
};

// How make_system_idle_source makes each backend's source; toolkit_wayland as there.
ChoosingIdleSource::Make system_idle_backends(wl_display* toolkit_wayland);

}  // namespace hourglade
