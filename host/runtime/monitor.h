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

// What the loop needs from its surroundings; the defaults are the production ones. Tests put
// in a short pause, a clock of their own and a way to end the loop.
struct MonitorOptions {
  std::chrono::milliseconds tick_pause = kMonitorTickPause;
  std::function<MonotonicClock::time_point()> now = [] { return MonotonicClock::now(); };
  // Waits for the duration or until the stop is requested, whichever comes first.
  std::function<void(std::chrono::milliseconds, std::stop_token)> pause = pause_until_stopped;
  // Asked before every pause; the production monitor ends only when its task is asked to stop.
  std::function<bool()> keep_running = [] { return true; };
  // Shows the guarded timer's running time (none: no timer) at every tick; start-up hands in
  // the tray's display.
  RunningTimeDisplay show_running_time = [](std::optional<std::int64_t>) {};
};

// One tick after the pause: running-time display, armed test, idle sample, decision and its
// request.
void monitor_tick(Shell& app, SharedSession& session, IdleSource& idle, HttpClient& client,
                  MonotonicClock::time_point now, const RunningTimeDisplay& show_running_time);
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
