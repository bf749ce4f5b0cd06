// The monitor's idle time across the machine's sleep, and on a desktop without any idle
// source: whole ticks with a fake idle reading, fake clocks and a recording client.
#include <gtest/gtest.h>

#include "fake_shell.h"
#include "monitor_fakes.h"
#include "runtime/monitor.h"

namespace hourglade {
namespace {

using Json = nlohmann::json;
using testing::FakeIdle;
using testing::FakeShell;
using testing::RecordingClient;
using testing::armed_config;
using testing::kOrigin;
using namespace std::chrono_literals;

constexpr double kFailed = -1;  // the reading fails this time
constexpr double kNever = -2;   // the desktop has no idle source

MonotonicClock::duration secs(double seconds) {
  return std::chrono::duration_cast<MonotonicClock::duration>(
      std::chrono::duration<double>(seconds));
}

// One tick: `awake` seconds of the monotonic clock, `asleep` seconds asleep in all so far, the
// idle reading (seconds, kFailed or kNever). Expected: 'H' heartbeat, 'S' idle stop with
// `idle_seconds`, '-' nothing. Before the tick: 'R' reconfigures the same timer, 'N' configures
// another, 'U' takes the access token away (not armed), 'A' gives it back. The service answers
// stops with a network failure unless `settles` (then 200: the stop settles).
struct Tick {
  double awake;
  double asleep;
  double idle;
  char expect;
  std::uint64_t idle_seconds = 0;
  char before = ' ';
  bool settles = false;
};

struct SleepCase {
  const char* name;
  std::vector<Tick> ticks;
  friend void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.name; }
};

class AcrossSleep : public ::testing::TestWithParam<SleepCase> {};

TEST_P(AcrossSleep, TimeAsleepCountsAsTimeWithoutInput) {
  FakeShell shell;
  SharedSession session;
  FakeIdle idle;
  RecordingClient client;
  IdleWatch watch;
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  for (const Tick& tick : GetParam().ticks) {
    switch (tick.before) {
      case 'R': {
        auto edited = armed_config();
        edited.description = "edited";
        ASSERT_TRUE(apply_runtime_config(session, edited, kOrigin));
        break;
      }
      case 'N':
        ASSERT_TRUE(apply_runtime_config(session, armed_config("t-2"), kOrigin));
        break;
      case 'U': {
        auto signed_out = armed_config();
        signed_out.access_token.reset();
        ASSERT_TRUE(apply_runtime_config(session, signed_out, kOrigin));
        break;
      }
      case 'A':
        ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
        break;
      default:
        break;
    }
    if (tick.idle == kFailed) {
      idle.set(std::unexpected(IdleFailure::failed));
    } else if (tick.idle == kNever) {
      idle.set(std::unexpected(IdleFailure::never));
    } else {
      idle.set(std::chrono::duration_cast<std::chrono::milliseconds>(secs(tick.idle)));
    }
    client.answer = tick.settles ? Result<HttpResponse>(HttpResponse{200, R"({"data":{}})", true})
                                 : Result<HttpResponse>(std::unexpected(Error("no network")));
    const std::size_t sent_before = client.requests().size();
    monitor_tick(shell, session, idle, client, watch, MonotonicClock::time_point(secs(tick.awake)),
                 secs(tick.asleep), [](std::optional<std::int64_t>) {});
    const auto sent = client.requests();
    char got = '-';
    std::uint64_t idle_seconds = 0;
    if (sent.size() > sent_before) {
      ASSERT_EQ(sent.size(), sent_before + 1);
      const Json body = Json::parse(sent.back().body);
      if (sent.back().url.ends_with("/heartbeat")) {
        got = 'H';
      } else {
        got = 'S';
        idle_seconds = body["idleSeconds"].get<std::uint64_t>();
      }
    }
    EXPECT_EQ(got, tick.expect) << "at " << tick.awake << " s awake, " << tick.asleep
                                << " s asleep";
    if (got == 'S') {
      EXPECT_EQ(idle_seconds, tick.idle_seconds) << "at " << tick.awake << " s";
    }
  }
}

// Ticks 5 s apart; the sleeps fall between two ticks.
INSTANTIATE_TEST_SUITE_P(
    Table, AcrossSleep,
    ::testing::Values(
        // Last input 2 s before the tick at 5 s (the instant 3 s), then 2 h asleep; the screen is
        // unlocked 3 s before the first tick after the wake. The stop counts from the instant 3 s
        // to the tick: 10 + 7200 - 3 s. Typing goes on; each retry counts from the same input.
        SleepCase{"two_hour_sleep_unlock_input_does_not_cancel_retries_keep_the_away_time",
                  {{0, 0, 0, 'H'},
                   {5, 0, 2, '-'},
                   {10, 7200, 3, 'S', 7207},
                   {15, 7200, 0, '-'},
                   {35, 7200, 0, '-'},
                   {40, 7200, 0, 'S', 7237},
                   {70, 7200, 0, 'S', 7267, ' ', true},
                   {75, 7200, 0, '-'},
                   {105, 7200, 0, '-'}}},
        SleepCase{"two_minute_sleep_leaves_the_timer_alone",
                  {{0, 0, 0, 'H'}, {5, 0, 1, '-'}, {10, 120, 2, '-'}, {30, 120, 0, 'H'}}},
        // Idle for 4 min when the lid closes, 2 min asleep, no input yet at the wake: the
        // idle counter stood still while asleep.
        SleepCase{"asleep_while_idle_for_four_minutes_counts_both",
                  {{0, 0, 240, 'H'}, {5, 0, 245, '-'}, {10, 120, 250, 'S', 370}}},
        // Same, with the screen unlocked before the first tick after the wake.
        SleepCase{"asleep_while_idle_then_unlocked_counts_both",
                  {{0, 0, 240, 'H'}, {5, 0, 245, '-'}, {10, 120, 1, 'S', 370}}},
        // A short sleep and no input after it: the sleep still counts as time without input,
        // so the stop comes 5 min after the last input, not 5 min of awake time.
        SleepCase{"short_sleep_without_input_after_it_still_counts",
                  {{0, 0, 0, 'H'},
                   {5, 0, 5, '-'},
                   {10, 120, 10, '-'},
                   {30, 120, 30, 'H'},
                   {175, 120, 175, 'H'},
                   {180, 120, 180, 'S', 300}}},
        SleepCase{
            "a_stop_after_a_sleep_ends_with_a_new_timer",
            {{0, 0, 0, 'H'}, {5, 0, 0, '-'}, {10, 7200, 1, 'S', 7205}, {15, 7200, 0, 'H', 0, 'N'}}},
        SleepCase{"reconfiguring_the_same_timer_keeps_the_away_time",
                  {{0, 0, 0, 'H'},
                   {5, 0, 0, '-'},
                   {10, 7200, 1, 'S', 7205},
                   {20, 7200, 0, '-', 0, 'R'},
                   {40, 7200, 0, 'S', 7235, 'R'}}},
        // A tick with nothing armed forgets the samples: a sleep before the timer is armed
        // again says nothing about the user's input under the timer.
        SleepCase{"a_sleep_across_an_unarmed_tick_is_not_counted",
                  {{0, 0, 0, 'H'},
                   {5, 0, 0, '-', 0, 'U'},
                   {10, 7200, 1, '-', 0, 'A'},
                   {30, 7200, 0, 'H'}}},
        // A reading that fails at the first tick after the wake: the next one still sees it.
        SleepCase{
            "a_failed_reading_after_the_wake_delays_the_stop_by_a_tick",
            {{0, 0, 0, 'H'}, {5, 0, 0, '-'}, {10, 7200, kFailed, '-'}, {15, 7200, 2, 'S', 7210}}},
        // No idle source: the user counts as active, so the sleep counts from the tick before it.
        SleepCase{"without_an_idle_source_a_long_sleep_still_stops",
                  {{0, 0, kNever, 'H'}, {5, 0, kNever, '-'}, {10, 7200, kNever, 'S', 7205}}},
        SleepCase{"a_longer_than_a_day_sleep_is_capped",
                  {{0, 0, 0, 'H'}, {5, 0, 0, '-'}, {10, 200000, 1, 'S', 86400}}},
        // Awake only: an input 0.7 s after the one the first tick read is within the counter's
        // tolerance of it. The count follows the later reading, so 299.8 s after that input
        // the user is still active; the stop comes once 300 s have passed since it.
        SleepCase{"an_input_within_the_tolerance_of_the_last_one_moves_the_count_on",
                  {{0, 0, 0.2, 'H'},
                   {5, 0, 4.5, '-'},
                   {300.3, 0, 299.8, 'H'},
                   {305.6, 0, 305.1, 'S', 305}}}),
    [](const auto& p) { return std::string(p.param.name); });

// --- No idle source on this desktop -----------------------------------------------------------

struct NoSource : ::testing::Test {
  void tick(double seconds) {
    monitor_tick(shell, session, idle, client, watch, MonotonicClock::time_point(secs(seconds)), {},
                 [](std::optional<std::int64_t>) {});
  }
  std::vector<std::string> urls() {
    std::vector<std::string> sent;
    for (const auto& request : client.requests()) sent.push_back(request.url);
    return sent;
  }
  FakeShell shell;
  SharedSession session;
  FakeIdle idle;
  RecordingClient client;
  IdleWatch watch;
};

TEST_F(NoSource, HeartbeatsGoOnNeverAnIdleStopAndTheTrayIsToldOnce) {
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  idle.set(std::unexpected(IdleFailure::never));
  // Ten minutes of ticks: twice the idle threshold.
  for (int i = 0; i <= 120; ++i) tick(5.0 * i);
  const auto sent = urls();
  ASSERT_EQ(sent.size(), 21u);  // every 30 s from 0 to 600 s
  for (const auto& url : sent) EXPECT_EQ(url, std::string(kOrigin) + "/api/v1/timer/heartbeat");
  EXPECT_EQ(
      shell.tray_notes,
      (std::vector<std::optional<std::string>>{"Idle detection isn't available on this desktop"}));
}

TEST_F(NoSource, ASourceThatAppearsLaterIsUsedAndTheNoteGoes) {
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  idle.set(std::unexpected(IdleFailure::never));
  tick(0);
  tick(5);
  idle.set(400s);
  tick(10);
  const auto sent = urls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], std::string(kOrigin) + "/api/v1/timer/stop");
  EXPECT_EQ(shell.tray_notes, (std::vector<std::optional<std::string>>{
                                  std::string(kNoIdleSourceNote), std::nullopt}));
}

TEST_F(NoSource, NothingArmedAsksNothingAndTellsNothing) {
  idle.set(std::unexpected(IdleFailure::never));
  for (int i = 0; i < 3; ++i) tick(5.0 * i);
  EXPECT_EQ(idle.query_count(), 0);
  EXPECT_TRUE(shell.tray_notes.empty());
}

// --- The production clock of time asleep ------------------------------------------------------

TEST(SystemTimeAsleep, NeverNegativeAndNeverShrinks) {
  const auto first = system_time_asleep();
  const auto second = system_time_asleep();
  EXPECT_GE(first, MonotonicClock::duration(0));
  // Two reads of two clocks are not atomic; within one read pair they may differ by the time
  // between the two reads, never by a second.
  EXPECT_GT(second, first - 1s);
}

}  // namespace
}  // namespace hourglade
