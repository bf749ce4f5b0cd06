/*
 * Measures activity without a running timer tick by tick and decides when to send or withdraw a
 * reminder. A step first looks for a reason to reset everything, then for one that only ends or
 * holds the current run, and counts time when it finds neither.
 */
#include "runtime/track_reminder.h"

#include <algorithm>

#include "runtime/monitor.h"

namespace hourglade {

namespace {

constexpr std::chrono::seconds kIdleBreak{kIdleThresholdSeconds};

std::string count_of(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

ReminderStep TrackReminder::step(const ReminderInput& input) {
  // Taken before any early return, so time spent reset or paused is not added when counting
  // resumes.
  const auto previous = std::exchange(last_tick_, input.now);
  ReminderStep result;

  // What stops the count and takes back a reminder: a timer, the sign-in gone, the switch off.
  if (!input.enabled || !input.signed_in || input.timer_running) {
    run_ = since_reminder_ = {};
    reminded_ = false;
    // The exchange makes the withdrawal go out once, not on every tick.
    if (std::exchange(out_, false)) result.action = ReminderAction::withdraw;
    return result;
  }
  // What only pauses it: no input reported, a locked screen, an idle spell, the login's quiet.
  const bool away = !input.idle || input.screen_locked || *input.idle >= kIdleBreak;
  if (away) {
    run_ = {};
    return result;
  }
  if (input.login_quiet) return result;
  if (previous) {
    // A two-hour gap adds 30 s, and a clock reading behind the previous one adds nothing.
    const auto step = std::clamp<MonotonicClock::duration>(input.now - *previous, {},
                                                          kRemindLongestStep);
    run_ += step;
    since_reminder_ += step;
  }
  result.active = std::chrono::duration_cast<std::chrono::minutes>(run_);
  // `idle` has a value here, because an absent one has already returned as away. With input 90 s
  // old the run still grows, but the reminder waits for newer input.
  const bool due = run_ >= kRemindAfterActivity &&
                   (!reminded_ || since_reminder_ >= kRemindAtMostEvery) &&
                   *input.idle <= kRemindOnlyWithinInput;
  if (due) {
    reminded_ = out_ = true;
    since_reminder_ = {};
    result.action = ReminderAction::send;
  }
  return result;
}

std::string reminder_body(std::chrono::minutes active) {
  // 125 minutes gives "2 hours 5 minutes" and 60 gives "1 hour".
  const auto hours = active.count() / 60;
  const auto minutes = active.count() % 60;
  std::string span;
  if (hours == 0) {
    span = count_of(minutes, "minute", "minutes");
  } else if (minutes == 0) {
    span = count_of(hours, "hour", "hours");
  } else {
    span = count_of(hours, "hour", "hours") + " " + count_of(minutes, "minute", "minutes");
  }
  return "You’ve been active for " + span + " without a timer.";
}

}  // namespace hourglade
