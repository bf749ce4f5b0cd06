#include "runtime/monitor.h"

#include <condition_variable>
#include <mutex>

#include "runtime/runtime_commands.h"

namespace hourglade {

namespace {

// Whole seconds of the monotonic clock: 29.9 s is less than 30 s, 30.0 s is not.
bool less_than(MonotonicClock::time_point since, MonotonicClock::time_point now,
               std::chrono::seconds spacing) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) < spacing;
}

}  // namespace

std::optional<MonitorAction> next_monitor_action(SharedSession& session,
                                                 std::uint64_t idle_seconds,
                                                 MonotonicClock::time_point now) {
  std::optional<MonitorAction> action;
  session.with_lock([&](RuntimeSession& s) {
    auto context = snapshot_command_context(s);
    if (!context) return;
    if (idle_seconds < kIdleThresholdSeconds) {
      s.idle_stop_pending = false;
      s.idle_stop_attempted_at.reset();
      if (s.last_heartbeat_at && less_than(*s.last_heartbeat_at, now, kHeartbeatSpacing)) return;
      s.last_heartbeat_at = now;
      action = HeartbeatAction{std::move(*context)};
      return;
    }
    if (s.idle_stop_pending && s.idle_stop_attempted_at &&
        less_than(*s.idle_stop_attempted_at, now, kIdleStopSpacing)) {
      return;
    }
    s.idle_stop_pending = true;
    s.idle_stop_attempted_at = now;
    action = IdleStopAction{idle_seconds};
  });
  return action;
}

void monitor_tick(Shell& app, SharedSession& session, IdleSource& idle, HttpClient& client,
                  MonotonicClock::time_point now, const RunningTimeDisplay& show_running_time) {
  show_running_time(session_started_at_ms(session));
  if (!runtime_needs_idle_sample(session)) return;
  const auto idle_time = idle.idle_time();
  if (!idle_time) return;
  const auto whole_seconds = std::chrono::duration_cast<std::chrono::seconds>(*idle_time).count();
  const auto idle_seconds = static_cast<std::uint64_t>(whole_seconds < 0 ? 0 : whole_seconds);
  const auto action = next_monitor_action(session, idle_seconds, now);
  if (!action) return;
  if (const auto* beat = std::get_if<HeartbeatAction>(&*action)) {
    heartbeat(app, session, client, beat->context);
  } else {
    stop_active(app, session, client, "idle", std::get<IdleStopAction>(*action).idle_seconds);
  }
}

void pause_until_stopped(std::chrono::milliseconds duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, duration, [] { return false; });
}

void run_monitor(Shell& app, SharedSession& session, IdleSource& idle, HttpClient& client,
                 const MonitorOptions& options, std::stop_token stop) {
  while (!stop.stop_requested() && options.keep_running()) {
    // The pause counts from the end of the previous tick, request included.
    options.pause(options.tick_pause, stop);
    if (stop.stop_requested()) return;
    monitor_tick(app, session, idle, client, options.now(), options.show_running_time);
  }
}

void spawn_monitor(Shell& app, std::shared_ptr<SharedSession> session,
                   std::shared_ptr<IdleSource> idle, MonitorOptions options) {
  app.spawn([&app, session = std::move(session), idle = std::move(idle),
             options = std::move(options)](std::stop_token stop) {
    auto client = task_http_client(kMonitorRequestTimeout);
    if (!client) return;
    run_monitor(app, *session, *idle, *client, options, std::move(stop));
  });
}

}  // namespace hourglade
