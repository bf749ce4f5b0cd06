// "Remind me to track": the decision of when to remind a user who works without a timer. Pure:
// the monitor hands it each tick's clock reading, idle reading and the page's tracking state, and
// sends or withdraws the one notification it asks for.
//
// - Activity is time with input: it grows between two ticks while the user's last input is less
//   than the guard's idle threshold ago (a shorter pause, reading or thinking, is still work);
//   an idle spell that long, a locked screen or a timer ends the current run of activity.
// - A reminder goes out once the current run has lasted 10 minutes, only while the user's last
//   input is at most a minute old (never to an idle user), and at most once per 30 minutes of
//   activity (counted across idle spells, so a short break does not bring the next one sooner).
// - Nothing counts while the switch is off, signed out, a timer runs anywhere, the desktop
//   reports no input, or in the first minutes after a start at login.
// - A reminder that is out is withdrawn when a timer starts (or the user signs out or turns the
//   switch off); a timer's start also begins the count anew.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/session.h"

namespace hourglade {

inline constexpr std::chrono::minutes kRemindAfterActivity{10};
inline constexpr std::chrono::minutes kRemindAtMostEvery{30};
inline constexpr std::chrono::seconds kRemindOnlyWithinInput{60};
inline constexpr std::chrono::minutes kRemindQuietAfterLogin{5};
// A gap between two ticks longer than this (a stalled loop, a sleep) counts as this much.
inline constexpr std::chrono::seconds kRemindLongestStep{30};

struct ReminderInput {
  MonotonicClock::time_point now;
  // Time since the last input; none while the desktop reports none.
  std::optional<std::chrono::seconds> idle;
  bool screen_locked = false;
  bool enabled = false;        // the "Remind me to track" switch
  bool signed_in = false;      // the page has a session
  bool timer_running = false;  // a timer runs for this user, on any device
  bool login_quiet = false;    // within the first minutes after a start at login
};

enum class ReminderAction { none, send, withdraw };

struct ReminderStep {
  ReminderAction action = ReminderAction::none;
  std::chrono::minutes active{0};  // the current run of activity, for the notification's body
};

class TrackReminder {
 public:
  ReminderStep step(const ReminderInput& input);
  bool reminder_out() const { return out_; }

 private:
  std::optional<MonotonicClock::time_point> last_tick_;
  MonotonicClock::duration run_{0};              // the current run of activity
  MonotonicClock::duration since_reminder_{0};   // activity since the last reminder
  bool reminded_ = false;                        // a reminder went out since the count began
  bool out_ = false;                             // a reminder is shown
};

// "No timer is running" notification's body: how long the user has been active.
std::string reminder_body(std::chrono::minutes active);

}  // namespace hourglade
