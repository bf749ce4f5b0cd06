// The track reminder's timing, driven by an injected clock and idle readings: stretches of
// 5-second ticks with the same readings, and what the reminder asked for along the way.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/track_reminder.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;

constexpr auto kTick = 5s;

// Some minutes of ticks with the same readings.
struct Stretch {
  std::chrono::seconds length;
  std::optional<std::chrono::seconds> idle = 2s;
  bool locked = false;
  bool enabled = true;
  bool signed_in = true;
  bool timer = false;
  bool login_quiet = false;
};

// What the reminder asked for: the action, at which second of the run, with the body's minutes.
struct Asked {
  ReminderAction action;
  std::int64_t at_second;
  std::int64_t active_minutes;
  bool operator==(const Asked&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Asked& asked) {
  const char* names[] = {"none", "send", "withdraw"};
  return out << names[static_cast<int>(asked.action)] << "@" << asked.at_second << "s("
             << asked.active_minutes << "min)";
}

std::vector<Asked> run(const std::vector<Stretch>& stretches) {
  TrackReminder reminder;
  const MonotonicClock::time_point start{};
  std::chrono::seconds at{0};
  std::vector<Asked> asked;
  for (const Stretch& stretch : stretches) {
    for (auto spent = 0s; spent < stretch.length; spent += kTick, at += kTick) {
      const auto step = reminder.step({.now = start + at,
                                       .idle = stretch.idle,
                                       .screen_locked = stretch.locked,
                                       .enabled = stretch.enabled,
                                       .signed_in = stretch.signed_in,
                                       .timer_running = stretch.timer,
                                       .login_quiet = stretch.login_quiet});
      if (step.action != ReminderAction::none) {
        asked.push_back({step.action, at.count(), step.active.count()});
      }
    }
  }
  return asked;
}

constexpr auto kSend = ReminderAction::send;
constexpr auto kWithdraw = ReminderAction::withdraw;

struct ReminderCase {
  const char* name;
  std::vector<Stretch> stretches;
  std::vector<Asked> asked;
};

class Reminder : public ::testing::TestWithParam<ReminderCase> {};

TEST_P(Reminder, AsksAtTheRightMomentsOnly) { EXPECT_EQ(run(GetParam().stretches), GetParam().asked); }

INSTANTIATE_TEST_SUITE_P(
    Table, Reminder,
    ::testing::Values(
        // The first tick starts the count: ten minutes of activity end at the tick of 600 s.
        ReminderCase{"after_ten_minutes_of_activity", {{.length = 11min}}, {{kSend, 600, 10}}},
        ReminderCase{"switch_off_never", {{.length = 60min, .enabled = false}}, {}},
        ReminderCase{"signed_out_never", {{.length = 60min, .signed_in = false}}, {}},
        ReminderCase{"timer_running_never", {{.length = 60min, .timer = true}}, {}},
        ReminderCase{"desktop_reports_no_input_never", {{.length = 60min, .idle = std::nullopt}},
                     {}},
        ReminderCase{"screen_locked_never", {{.length = 60min, .locked = true}}, {}},
        // Pauses under the guard's idle threshold are still work, but the reminder waits until
        // the user's last input is at most a minute old.
        ReminderCase{"short_pauses_count_but_wait_for_input",
                     {{.length = 5min}, {.length = 6min, .idle = 200s}, {.length = 1min}},
                     {{kSend, 660, 11}}},
        // An idle spell of the guard's threshold ends the run: ten new minutes are needed, from
        // the last tick of the spell.
        ReminderCase{"idle_spell_starts_the_run_anew",
                     {{.length = 8min}, {.length = 1min, .idle = 300s}, {.length = 11min}},
                     {{kSend, 535 + 600, 10}}},
        ReminderCase{"locked_screen_starts_the_run_anew",
                     {{.length = 8min}, {.length = 1min, .locked = true}, {.length = 11min}},
                     {{kSend, 535 + 600, 10}}},
        // At most one per 30 minutes of activity, and the body names the whole run.
        ReminderCase{"again_after_thirty_more_minutes",
                     {{.length = 71min}},
                     {{kSend, 600, 10}, {kSend, 600 + 1800, 40}, {kSend, 600 + 3600, 70}}},
        // A break after a reminder does not bring the next one sooner: 55 s of activity came
        // before it, the rest of the 30 minutes after it.
        ReminderCase{"break_does_not_shorten_the_thirty_minutes",
                     {{.length = 11min}, {.length = 10min, .idle = 400s}, {.length = 30min}},
                     {{kSend, 600, 10}, {kSend, 1255 + (1800 - 55), 29}}},
        // A timer withdraws the reminder and begins the count anew once it stops.
        ReminderCase{"timer_withdraws_and_resets",
                     {{.length = 11min}, {.length = 5min, .timer = true}, {.length = 11min}},
                     {{kSend, 600, 10}, {kWithdraw, 660, 0}, {kSend, 955 + 600, 10}}},
        ReminderCase{"switch_off_withdraws",
                     {{.length = 11min}, {.length = 1min, .enabled = false}},
                     {{kSend, 600, 10}, {kWithdraw, 660, 0}}},
        ReminderCase{"sign_out_withdraws",
                     {{.length = 11min}, {.length = 1min, .signed_in = false}},
                     {{kSend, 600, 10}, {kWithdraw, 660, 0}}},
        // Idle does not withdraw: the reminder waits for the user's return.
        ReminderCase{"idle_keeps_it_shown",
                     {{.length = 11min}, {.length = 20min, .idle = 900s}},
                     {{kSend, 600, 10}}},
        // The first minutes after a start at login count for nothing.
        ReminderCase{"quiet_after_login",
                     {{.length = 5min, .login_quiet = true}, {.length = 11min}},
                     {{kSend, 295 + 600, 10}}}),
    [](const auto& p) { return std::string(p.param.name); });

// A stalled loop or a sleep between two ticks counts as one long step, not as hours of work.
TEST(Reminder, ALongGapBetweenTicksCountsAsOneStepAtMost) {
  TrackReminder reminder;
  const MonotonicClock::time_point start{};
  ReminderInput input{.now = start, .idle = 1s, .screen_locked = false, .enabled = true,
                      .signed_in = true, .timer_running = false, .login_quiet = false};
  EXPECT_EQ(reminder.step(input).action, ReminderAction::none);
  input.now = start + 3h;
  const auto step = reminder.step(input);
  EXPECT_EQ(step.action, ReminderAction::none);
  EXPECT_EQ(step.active, 0min);
}

TEST(ReminderBody, NamesHowLongTheUserHasBeenActive) {
  EXPECT_EQ(reminder_body(1min), "You’ve been active for 1 minute without a timer.");
  EXPECT_EQ(reminder_body(10min), "You’ve been active for 10 minutes without a timer.");
  EXPECT_EQ(reminder_body(60min), "You’ve been active for 1 hour without a timer.");
  EXPECT_EQ(reminder_body(121min), "You’ve been active for 2 hours 1 minute without a timer.");
}

}  // namespace
}  // namespace hourglade
