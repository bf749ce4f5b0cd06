#include "runtime/monitor.h"

#include <time.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "runtime/runtime_commands.h"
#include "tray.h"

namespace hourglade {

namespace {

// Whole seconds of the monotonic clock: 29.9 s is less than 30 s, 30.0 s is not.
bool less_than(MonotonicClock::time_point since, MonotonicClock::time_point now,
               std::chrono::seconds spacing) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) < spacing;
}

// Idle counters are read in milliseconds, some only to a few hundred: a reading this much
// below what the previous one and the awake time since would give still means no input since.
constexpr MonotonicClock::duration kInputTolerance = std::chrono::seconds(1);
// Less than this between two samples is clock noise, not a sleep.
constexpr MonotonicClock::duration kSleepMinimum = std::chrono::seconds(1);

MonotonicClock::duration since_epoch(clockid_t clock) {
  timespec value{};
  clock_gettime(clock, &value);
  return std::chrono::seconds(value.tv_sec) + std::chrono::nanoseconds(value.tv_nsec);
}

// Holds the last input before a sleep for the armed timer; an earlier one already held stays.
void hold_away_since(SharedSession& session, MonotonicClock::time_point last_input) {
  session.with_lock([&](RuntimeSession& s) {
    if (!snapshot_command_context(s)) return;
    if (!s.away_since || last_input < *s.away_since) s.away_since = last_input;
  });
}

std::optional<MonotonicClock::time_point> held_away_since(SharedSession& session) {
  std::optional<MonotonicClock::time_point> since;
  session.with_lock([&](RuntimeSession& s) { since = s.away_since; });
  return since;
}

}  // namespace

MonotonicClock::duration system_time_asleep() {
  const auto asleep = since_epoch(CLOCK_BOOTTIME) - since_epoch(CLOCK_MONOTONIC);
  return std::max(asleep, MonotonicClock::duration(0));
}

void IdleWatch::tell_whether_idle_is_known(Shell& app, bool known) {
  if (known == !told_no_source_) return;
  told_no_source_ = !known;
  if (known) {
    (void)app.set_tray_note(kTrayId, std::nullopt);
  } else {
    (void)app.set_tray_note(kTrayId, std::string(kNoIdleSourceNote));
  }
}

std::optional<std::uint64_t> IdleWatch::seconds_without_input(Shell& app, SharedSession& session,
                                                              const IdleReading& reading,
                                                              MonotonicClock::time_point now,
                                                              MonotonicClock::duration asleep) {
  if (!reading && reading.error() == IdleFailure::failed) return std::nullopt;
  tell_whether_idle_is_known(app, reading.has_value());
  const MonotonicClock::duration idle =
      reading ? std::max(MonotonicClock::duration(*reading), MonotonicClock::duration(0))
              : MonotonicClock::duration(0);
  const MonotonicClock::time_point line_now = now + asleep;
  // The input the counter counts from, on the monotonic clock.
  const MonotonicClock::time_point counter_input = now - idle;
  MonotonicClock::time_point last_input = line_now - idle;
  if (previous_) {
    const bool input_since = counter_input > previous_->counter_input + kInputTolerance;
    // The same input as at the previous sample, so any sleep since came after it. A later
    // reading of it within the tolerance may be an input the tolerance hides, so it moves the
    // last input on; an earlier one corrects a previous reading that was short.
    if (!input_since) {
      last_input = previous_->last_input + (counter_input - previous_->counter_input);
    }
    const bool slept = asleep - previous_->asleep >= kSleepMinimum;
    if (slept && line_now - previous_->last_input >= std::chrono::seconds(kIdleThresholdSeconds)) {
      hold_away_since(session, previous_->last_input);
    }
  }
  previous_ = Sample{now, asleep, counter_input, last_input};
  auto without_input = line_now - last_input;
  if (const auto away = held_away_since(session)) {
    without_input = std::max(without_input, line_now - *away);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(without_input).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(seconds, 0));
}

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
                  IdleWatch& watch, MonotonicClock::time_point now, MonotonicClock::duration asleep,
                  const RunningTimeDisplay& show_running_time) {
  show_running_time(session_started_at_ms(session));
  if (!runtime_needs_idle_sample(session)) {
    watch.forget();
    return;
  }
  const auto idle_seconds =
      watch.seconds_without_input(app, session, idle.idle_time(), now, asleep);
  if (!idle_seconds) return;
  const auto action = next_monitor_action(session, *idle_seconds, now);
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
  IdleWatch watch;
  while (!stop.stop_requested() && options.keep_running()) {
    // The pause counts from the end of the previous tick, request included.
    options.pause(options.tick_pause, stop);
    if (stop.stop_requested()) return;
    const auto now = options.now();
    monitor_tick(app, session, idle, client, watch, now, options.time_asleep(),
                 options.show_running_time);
    if (options.after_tick) options.after_tick(idle, now);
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
