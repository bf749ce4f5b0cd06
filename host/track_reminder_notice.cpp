/*
 * Turns each monitor tick into one step of the track reminder and carries out its answer on the
 * desktop. The hook gathers the switch, the session's tracking state and the idle time into a
 * ReminderInput, then sends or withdraws a notification under one fixed id. It holds the app by
 * reference, so the app must outlive it.
 */
#include "track_reminder_notice.h"

#include <memory>

#include "daily_switches.h"
#include "runtime/track_reminder.h"

namespace hourglade {

std::function<void(IdleSource&, MonotonicClock::time_point)> track_reminder_hook(
    Shell& app, std::shared_ptr<SharedSession> session, bool at_login,
    MonotonicClock::time_point started) {
  // Shared because std::function copies its callable: all copies of the hook then advance the same
  // reminder.
  auto reminder = std::make_shared<TrackReminder>();
  return [&app, session = std::move(session), reminder, at_login, started](
             IdleSource& idle, MonotonicClock::time_point now) {
    const auto switches = app.state<DailySwitches>();
    const TrackingState tracking = tracking_state(*session);
    ReminderInput input;
    input.now = now;
    input.enabled = switches && switches->remind_to_track();
    input.signed_in = tracking.signed_in;
    input.timer_running = tracking.timer_running;
    input.login_quiet = at_login && now - started < kRemindQuietAfterLogin;
    // The desktop is asked only while a reminder could come of it. A locked screen takes no
    // input, so its idle time grows past the threshold like any absence.
    if (input.enabled && input.signed_in && !input.timer_running) {
      // Without a reading, input.idle keeps its initial value.
      if (const IdleReading reading = idle.idle_time()) {
        input.idle = std::chrono::duration_cast<std::chrono::seconds>(*reading);
      }
    }
    // Runs on every tick, even with the switch off or a timer running, since the answer may be to
    // withdraw.
    const ReminderStep step = reminder->step(input);
    if (step.action == ReminderAction::send) {
      (void)app.send_notification({.id = std::string(kReminderNotificationId),
                                   .title = "No timer is running",
                                   .body = reminder_body(step.active),
                                   .default_action = std::string(kFocusWorkAction),
                                   .buttons = {{"Start timer", std::string(kStartTimerAction)}}});
    } else if (step.action == ReminderAction::withdraw) {
      app.withdraw_notification(kReminderNotificationId);
    }
  };
}

}  // namespace hourglade
