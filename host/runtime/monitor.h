// The monitor: one long-lived task that refreshes the tray every 5 s and, while the session is
// armed, samples the idle time and decides on heartbeats and idle stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>

#include "platform/idle.h"
#include "runtime/session.h"
#include "service/http_client.h"
#include "shell/shell.h"

namespace hourglade {

struct HeartbeatAction {
  CommandContext context;
};
struct IdleStopAction {
  std::uint64_t idle_seconds;
};
using MonitorAction = std::variant<HeartbeatAction, IdleStopAction>;

std::optional<MonitorAction> next_monitor_action(SharedSession& session,
                                                 std::uint64_t idle_seconds,
                                                 MonotonicClock::time_point now);
inline std::optional<MonitorAction> next_monitor_action(SharedSession& session,
                                                        std::uint64_t idle_seconds) {
  return next_monitor_action(session, idle_seconds, MonotonicClock::now());
}

inline constexpr std::uint64_t kIdleThresholdSeconds = 300;
inline constexpr std::chrono::seconds kHeartbeatSpacing{30};
inline constexpr std::chrono::seconds kIdleStopSpacing{30};
inline constexpr std::chrono::milliseconds kMonitorTickPause{5'000};
inline constexpr std::chrono::milliseconds kMonitorRequestTimeout{10'000};

// Where the monitor shows the running time: the start of the guarded timer, none for no timer.
using RunningTimeDisplay = std::function<void(std::optional<std::int64_t> started_at_ms)>;

// Sleeps for the duration; returns early when the stop is requested.
void pause_until_stopped(std::chrono::milliseconds duration, std::stop_token stop);

// The total time the machine has slept since it started: CLOCK_BOOTTIME runs on while it
// sleeps and CLOCK_MONOTONIC (the monotonic clock of the session's instants) does not, so their
// difference grows by exactly the time asleep.
MonotonicClock::duration system_time_asleep();

// The tray note shown while the desktop offers no idle time at all.
inline constexpr const char* kNoIdleSourceNote = "Idle detection isn't available on this desktop";

// The idle time the decision gets, kept from tick to tick by the monitor.
//
// Time asleep is time without input: the monitor's instants of the last input lie on a line
// that is the monotonic clock plus the time asleep before it (like CLOCK_BOOTTIME), and the
// time without input is measured on it. A desktop's idle counter stops while the machine
// sleeps, so when it has grown by the awake time alone since the previous sample, the last
// input is the one from before the sleep.
//
// At the first sample after a sleep, when the time from the last input before the sleep to now
// is the idle threshold or more, that input is held in the session (`away_since`): the input of
// unlocking the screen after the wake then does not cancel the stop, and every retry of it
// counts from the same input, until the stop settles or the timer changes.
//
// A desktop without any idle source (the reading fails with `never`) counts as an active user,
// so heartbeats go on, and the tray says so once; a reading that fails only this time skips the
// tick.
class IdleWatch {
 public:
  // The whole seconds without input for this tick's decision, none to skip the tick.
  std::optional<std::uint64_t> seconds_without_input(Shell& app, SharedSession& session,
                                                     const IdleReading& reading,
                                                     MonotonicClock::time_point now,
                                                     MonotonicClock::duration asleep);
  // A tick without a sample (nothing armed): earlier samples no longer tell where the last
  // input was when the next one comes.
  void forget() { previous_.reset(); }

 private:
  void tell_whether_idle_is_known(Shell& app, bool known);

  struct Sample {
    MonotonicClock::time_point now;
    MonotonicClock::duration asleep;
    MonotonicClock::time_point counter_input;  // now less the reading: the monotonic clock
    MonotonicClock::time_point last_input;     // on the sleep-inclusive line
  };
  std::optional<Sample> previous_;
  bool told_no_source_ = false;
};

// What the loop needs from its surroundings; the defaults are the production ones. Tests put
// in a short pause, clocks of their own and a way to end the loop.
struct MonitorOptions {
  std::chrono::milliseconds tick_pause = kMonitorTickPause;
  std::function<MonotonicClock::time_point()> now = [] { return MonotonicClock::now(); };
  // The total time asleep (see system_time_asleep).
  std::function<MonotonicClock::duration()> time_asleep = system_time_asleep;
  // Waits for the duration or until the stop is requested, whichever comes first.
  std::function<void(std::chrono::milliseconds, std::stop_token)> pause = pause_until_stopped;
  // Asked before every pause; the production monitor ends only when its task is asked to stop.
  std::function<bool()> keep_running = [] { return true; };
  // Shows the guarded timer's running time (none: no timer) at every tick; start-up hands in
  // the tray's display.
  RunningTimeDisplay show_running_time = [](std::optional<std::int64_t>) {};
  // After every tick, with the same idle source (the track reminder reads it there, so the
  // desktop has one watcher) and the tick's instant.
  std::function<void(IdleSource&, MonotonicClock::time_point)> after_tick;
};

// One tick after the pause: running-time display, armed test, idle sample, decision and its
// request. `asleep` is the total time asleep at `now`.
void monitor_tick(Shell& app, SharedSession& session, IdleSource& idle, HttpClient& client,
                  IdleWatch& watch, MonotonicClock::time_point now, MonotonicClock::duration asleep,
                  const RunningTimeDisplay& show_running_time);
// The loop: pause, tick, for as long as options.keep_running() says and no stop is requested;
// a stop requested during the pause ends the loop without the tick.
void run_monitor(Shell& app, SharedSession& session, IdleSource& idle, HttpClient& client,
                 const MonitorOptions& options, std::stop_token stop = {});

// Starts the monitor on the task executor and returns at once; it ends when the executor asks
// its task to stop. Its HTTPS client (10 s) is built
// inside the task; if that fails the task ends with "HTTP client should initialize".
void spawn_monitor(Shell& app, std::shared_ptr<SharedSession> session,
                   std::shared_ptr<IdleSource> idle = make_system_idle_source(),
                   MonitorOptions options = {});

}  // namespace hourglade
