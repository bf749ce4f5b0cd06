// The monitor: one long-lived task that refreshes the tray every 5 s and, while the session is
// armed, samples the idle time and decides on heartbeats and idle stops.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "platform/idle.h"
#include "runtime/session.h"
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

// Starts the monitor on the task executor and returns at once.
void spawn_monitor(Shell& app, std::shared_ptr<SharedSession> session,
                   std::shared_ptr<IdleSource> idle = make_system_idle_source());

}  // namespace hourglade
