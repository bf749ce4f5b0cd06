/*
 * Checks the monitor at three levels: the bare decision, one whole tick with fakes, and the
 * running loop. Decisions depend on what earlier ones left in the session, so the steps of a case
 * form a sequence and cannot be reordered. Time is passed in or comes from a fake clock that moves
 * only when the loop pauses, which lets the 30 s spacing and the 300 s idle threshold be tested at
 * once. One test uses the production pause to show that a stop request cuts it short, and the last
 * sends heartbeats over a real loopback connection.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "fake_shell.h"
#include "loopback_server.h"
#include "monitor_fakes.h"
#include "runtime/monitor.h"
#include "tray.h"

namespace hourglade {
namespace {

using Json = nlohmann::json;
using testing::FakeIdle;
using testing::FakeShell;
using testing::RecordingClient;
using testing::armed_config;
using testing::kOrigin;
using namespace std::chrono_literals;


// Turns fractional seconds into a time point counted from the clock's epoch. The cast truncates,
// so 29.9 stays below 30 and rows just short of a spacing keep their meaning.
MonotonicClock::time_point at(double seconds) {
  return MonotonicClock::time_point(
      std::chrono::duration_cast<MonotonicClock::duration>(std::chrono::duration<double>(seconds)));
}

// --- The decision table -----------------------------------------------------------------------

// One tick: at `time` with `idle` seconds, expecting 'H' (heartbeat), 'S' (idle stop) or '-'.
// 'R' reconfigures the same timer, 'N' configures another timer, before the decision.
struct Step {
  double time;
  std::uint64_t idle;
  char expect;
  char before = ' ';
};

// The name becomes part of the GoogleTest name, so it may hold only letters, digits and
// underscores, and must be unique in the table.
struct DecisionCase {
  const char* name;
  std::vector<Step> steps;
};

class Decisions : public ::testing::TestWithParam<DecisionCase> {};

// Each case starts from a new session with no heartbeat or stop on record, so its first step is
// never held back by spacing.
TEST_P(Decisions, FollowTheTable) {
  SharedSession session;
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  for (const Step& step : GetParam().steps) {
    // The timer id is what counts: an edited description keeps the spacing already running, while
    // "t-2" drops it. With a stop at 0 s, the tick at 5 s gives '-' after 'R' but 'S' after 'N'.
    if (step.before == 'R') {
      auto edited = armed_config();
      edited.description = "edited";
      ASSERT_TRUE(apply_runtime_config(session, edited, kOrigin));
    } else if (step.before == 'N') {
      ASSERT_TRUE(apply_runtime_config(session, armed_config("t-2"), kOrigin));
    }
    const auto action = next_monitor_action(session, step.idle, at(step.time));
    char got = '-';
    if (action) {
      if (const auto* beat = std::get_if<HeartbeatAction>(&*action)) {
        got = 'H';
        EXPECT_EQ(beat->context.access_token, "tok");
      } else {
        got = 'S';
        // The decision carries the sampled idle time uncapped, as in the row with 100000 s; the
        // cap is checked on the request body in the tick tests.
        EXPECT_EQ(std::get<IdleStopAction>(*action).idle_seconds, step.idle);
      }
    }
    EXPECT_EQ(got, step.expect) << "at " << step.time << " s with " << step.idle << " s idle";
    // The two idle-stop fields always change together.
    session.with_lock([](RuntimeSession& s) {
      EXPECT_EQ(s.idle_stop_pending, s.idle_stop_attempted_at.has_value());
    });
  }
}

// Heartbeats and stops are spaced separately, and activity cancels a pending stop along with its
// spacing. In cancelled_stop_restarts_when_idle_again the stop at 0 s is cancelled at 5 s, so the
// next comes at 10 s instead of 30 s. In return_cancels_stop_heartbeat_waits_for_spacing the
// cancel at 15 s sends nothing, because the heartbeat from 0 s holds the next back until 30 s.
INSTANTIATE_TEST_SUITE_P(
    Table, Decisions,
    ::testing::Values(
        DecisionCase{"heartbeat_spacing_whole_seconds",
                     {{0, 0, 'H'}, {5, 0, '-'}, {29.9, 0, '-'}, {30, 0, 'H'}, {59.99, 5, '-'},
                      {60, 5, 'H'}}},
        DecisionCase{"threshold_299_active_300_idle", {{0, 299, 'H'}, {5, 300, 'S'}}},
        DecisionCase{"fresh_timer_idle_stops_at_once", {{0, 100000, 'S'}}},
        DecisionCase{"idle_ticks_send_one_stop_per_30s",
                     {{0, 300, 'S'}, {5, 305, '-'}, {29.9, 330, '-'}, {30, 330, 'S'},
                      {35, 335, '-'}, {60, 360, 'S'}}},
        DecisionCase{"no_heartbeats_while_idle", {{0, 0, 'H'}, {30, 300, 'S'}, {65, 335, 'S'}}},
        DecisionCase{"return_cancels_stop_heartbeat_waits_for_spacing",
                     {{0, 0, 'H'}, {10, 300, 'S'}, {15, 0, '-'}, {30, 0, 'H'}}},
        DecisionCase{"return_after_spacing_heartbeats_same_tick",
                     {{0, 0, 'H'}, {40, 400, 'S'}, {45, 10, 'H'}}},
        DecisionCase{"cancelled_stop_restarts_when_idle_again",
                     {{0, 300, 'S'}, {5, 0, 'H'}, {10, 300, 'S'}}},
        DecisionCase{"same_timer_reconfigured_keeps_stop_spacing",
                     {{0, 300, 'S'}, {5, 305, '-', 'R'}, {10, 310, '-', 'R'}, {30, 330, 'S'}}},
        DecisionCase{"same_timer_reconfigured_keeps_heartbeat_spacing",
                     {{0, 0, 'H'}, {5, 0, '-', 'R'}}},
        DecisionCase{"new_timer_starts_fresh", {{0, 300, 'S'}, {5, 305, 'S', 'N'}}},
        DecisionCase{"new_timer_heartbeats_at_once", {{0, 0, 'H'}, {5, 0, 'H', 'N'}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(NextMonitorAction, UnarmedSessionDecidesNothingAndKeepsBookkeeping) {
  SharedSession session;
  auto config = armed_config();
  // Without an access token the timer is not armed, though the rest of the configuration stays
  // valid and is accepted.
  config.access_token.reset();
  ASSERT_TRUE(apply_runtime_config(session, config, kOrigin));
  session.with_lock([](RuntimeSession& s) {
    // Both fields are set by hand, as a pair, so that a decision which cleared either on an
    // unarmed session would be noticed.
    s.idle_stop_pending = true;
    s.idle_stop_attempted_at = at(1);
  });
  // Zero idle would cancel the pending stop on an armed session, and 500 s would ask for another;
  // here neither may happen.
  EXPECT_FALSE(next_monitor_action(session, 0, at(100)));
  EXPECT_FALSE(next_monitor_action(session, 500, at(200)));
  session.with_lock([](RuntimeSession& s) {
    EXPECT_TRUE(s.idle_stop_pending);
    EXPECT_FALSE(s.last_heartbeat_at);
  });
}

// --- One tick with fakes ------------------------------------------------------------------------

struct TickFixture : ::testing::Test {
  void SetUp() override {
    TrayIconSpec spec;
    spec.id = std::string(kTrayId);
    ASSERT_TRUE(shell.create_tray(std::move(spec)));
  }
  std::size_t titles() {
    std::lock_guard lock(shell.mutex_);
    return shell.tray_titles.size();
  }
  // One tick at `seconds` of the monotonic clock, the machine never asleep.
  void tick(double seconds) {
    monitor_tick(shell, session, idle, client, watch, at(seconds), {}, show_time);
  }
  FakeShell shell;
  SharedSession session;
  FakeIdle idle;
  RecordingClient client;
  IdleWatch watch;
  // Captures `this`, so ticks update the fixture's own shell and the titles can be counted there.
  RunningTimeDisplay show_time = [this](std::optional<std::int64_t> started_at_ms) {
    update_tray_elapsed(shell, started_at_ms);
  };
};

TEST_F(TickFixture, UnarmedSessionRefreshesTheTrayButNeverSamples) {
  auto config = armed_config();
  config.access_token.reset();
  // A start time is present even though the token is not: the running time is shown for a timer
  // that is not armed.
  config.started_at_ms = 1;
  ASSERT_TRUE(apply_runtime_config(session, config, kOrigin));
  for (int i = 0; i < 3; ++i) tick(5.0 * i);
  EXPECT_EQ(titles(), 3u);
  EXPECT_TRUE(shell.tray_titles.back().has_value());
  EXPECT_EQ(idle.query_count(), 0);
  EXPECT_TRUE(client.requests().empty());
}

TEST_F(TickFixture, EmptySessionClearsTheTrayTitle) {
  tick(0);
  ASSERT_EQ(titles(), 1u);
  EXPECT_FALSE(shell.tray_titles[0].has_value());
}

TEST_F(TickFixture, IdleQueryFailureSkipsTheTick) {
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  idle.set(std::unexpected(IdleFailure::failed));
  // The ticks are 40 s apart, longer than the heartbeat spacing, so if a failed reading counted as
  // activity each tick would send one.
  for (int i = 0; i < 10; ++i) tick(40.0 * i);
  EXPECT_EQ(idle.query_count(), 10);
  EXPECT_TRUE(client.requests().empty());
  EXPECT_TRUE(shell.emitted.empty());
  EXPECT_EQ(titles(), 10u);
  EXPECT_TRUE(shell.tray_notes.empty()) << "a failing source is still a source";
}

TEST_F(TickFixture, ActiveUserGetsAHeartbeat) {
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  idle.set(299'999ms);  // 299.999 s: whole seconds 299, still active
  tick(0);
  const auto sent = client.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, std::string(kOrigin) + "/api/v1/timer/heartbeat");
  EXPECT_EQ(sent[0].body, R"({"timerId":"t-1"})");
  EXPECT_EQ(shell.emitted.at(0).payload["kind"], "heartbeat");
}

TEST_F(TickFixture, IdleUserGetsAStopWithCappedIdleSecondsThenSamplingEnds) {
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  client.answer = HttpResponse{200, R"({"data":{"discarded":false}})", true};
  // 30 hours is 108,000 s, above the one-day cap of 86,400 s that the body must show.
  idle.set(std::chrono::hours(30));
  tick(0);
  auto sent = client.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].url, std::string(kOrigin) + "/api/v1/timer/stop");
  const auto body = Json::parse(sent[0].body);
  EXPECT_EQ(body["reason"], "idle");
  EXPECT_EQ(body["idleSeconds"], 86'400);
  EXPECT_EQ(shell.emitted.at(0).payload["kind"], "idle-stop");
  // The stop settled: the timer is forgotten and later ticks do not sample.
  tick(60);
  // The second tick comes 60 s later, past the 30 s retry spacing, so its silence comes from the
  // settled stop and not from the spacing.
  EXPECT_EQ(idle.query_count(), 1);
  EXPECT_EQ(client.requests().size(), 1u);
}

TEST_F(TickFixture, FailedIdleStopIsRetriedEvery30sWithANewOperation) {
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  client.answer = std::unexpected(Error("no network"));
  idle.set(400s);
  // Thirteen ticks, from 0 to 60 s. The failed stop stays pending, and only the ticks at 0, 30 and
  // 60 s are due to send.
  for (int i = 0; i <= 12; ++i) tick(5.0 * i);
  const auto sent = client.requests();
  ASSERT_EQ(sent.size(), 3u);  // at 0, 30 and 60 s
  EXPECT_NE(Json::parse(sent[0].body)["operationId"], Json::parse(sent[1].body)["operationId"]);
  // A failure must not forget the timer as a settled stop does, or the retries would end.
  EXPECT_TRUE(runtime_needs_idle_sample(session));
  // With no response to report, the event carries status 0 and an error code of its own in place
  // of a server's body.
  EXPECT_EQ(Json(shell.emitted.back().payload),
            (Json{{"kind", "idle-stop"}, {"status", 0}, {"body", {{"code", "network_unavailable"}}}}));
}

// --- The loop ---------------------------------------------------------------------------------

TEST_F(TickFixture, EachPauseFollowsTheEndOfThePreviousTick) {
  ASSERT_TRUE(apply_runtime_config(session, armed_config(), kOrigin));
  std::vector<std::string> log;
  // The client and the pause hook write to the same log, which is what lets the test check their
  // order and not just their counts.
  client.log = &log;
  MonitorOptions options;
  double fake_seconds = 0;
  std::vector<std::chrono::milliseconds> pauses;
  options.now = [&] { return at(fake_seconds); };
  options.pause = [&](std::chrono::milliseconds d, std::stop_token) {
    pauses.push_back(d);
    log.push_back("pause");
    // The clock moves only here, so a tick takes no fake time and the ticks fall at exactly 5, 10,
    // 15 s and so on up to 65 s.
    fake_seconds += std::chrono::duration<double>(d).count();
  };
  options.show_running_time = show_time;
  int ticks = 0;
  // True for the first 13 calls and false on the 14th, which ends the loop after 13 pauses and 13
  // ticks.
  options.keep_running = [&] { return ticks++ < 13; };
  run_monitor(shell, session, idle, client, options);
  // Heartbeats at 5, 35 and 65 s of the fake clock; every pause is the 5 s default.
  EXPECT_EQ(log, (std::vector<std::string>{"pause", "request", "pause", "pause", "pause", "pause",
                                           "pause", "pause", "request", "pause", "pause", "pause",
                                           "pause", "pause", "pause", "request"}));
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(13, 5000ms));
  EXPECT_EQ(titles(), 13u);
}

TEST(SpawnMonitor, TheProductionLoopEndsWhenItsTaskIsAskedToStop) {
  auto session = std::make_shared<SharedSession>();
  bool paused = false;
  std::mutex mutex;
  std::condition_variable started;
  std::atomic<int> ticks{0};
  MonitorOptions options;  // the production 5 s pause, no keep_running of its own
  // Counts ticks through the running-time hook, which is called even for a session with no timer,
  // like the empty one here.
  options.show_running_time = [&](std::optional<std::int64_t>) { ++ticks; };
  options.pause = [&](std::chrono::milliseconds d, std::stop_token stop) {
    {
      std::lock_guard lock(mutex);
      paused = true;
    }
    started.notify_all();
    // Hands over to the production pause with the task's real stop token, so the test covers the
    // interruptible wait itself.
    pause_until_stopped(d, std::move(stop));
  };
  // Declared after everything the hooks capture by reference, so it is destroyed before them.
  FakeShell shell;
  spawn_monitor(shell, session, std::make_shared<FakeIdle>(), options);
  std::unique_lock lock(mutex);
  // Waits until the loop is inside its first pause, so the stop arrives there. The predicate reads
  // the flag under the mutex, so a pause that began earlier is not missed.
  ASSERT_TRUE(started.wait_for(lock, 10s, [&] { return paused; }));
  // Released before the join, because the pause hook takes the same mutex on the monitor's thread.
  lock.unlock();
  shell.join_tasks();  // asks the task to stop; waits for it
  EXPECT_EQ(ticks, 0) << "a stop during the pause skips the tick";
}

TEST(SpawnMonitor, RealClientHeartbeatsToALoopbackServerUntilStopped) {
  testing::LoopbackServer server([](const testing::ReceivedRequest&) {
    return testing::http_reply(200, R"({"data":{"outcome":"alive"}})");
  });
  auto session = std::make_shared<SharedSession>();
  ASSERT_TRUE(apply_runtime_config(*session, armed_config(), server.origin()));
  auto idle = std::make_shared<FakeIdle>();
  // Atomic because the test's thread writes it while the monitor's thread reads it.
  std::atomic<bool> running{true};
  std::atomic<std::int64_t> fake_ms{0};
  MonitorOptions options;
  options.now = [&] { return MonotonicClock::time_point(std::chrono::milliseconds(fake_ms.load())); };
  options.pause = [&](std::chrono::milliseconds d, std::stop_token) {
    // Each pause moves the fake clock by the full 5 s but sleeps only 1 ms, so 65 s of ticks pass
    // in a fraction of a second without a busy loop.
    fake_ms += d.count();
    std::this_thread::sleep_for(1ms);
  };
  options.keep_running = [&] { return running.load(); };
  {
    FakeShell shell;
    spawn_monitor(shell, session, idle, options);
    // Three heartbeats need 65 s of the fake clock: ticks at 5, 35 and 65 s.
    ASSERT_TRUE(shell.wait_for([&] { return shell.emitted.size() >= 3; }));
    // This pause hook ignores its stop token, so keep_running is told to end the loop before the
    // join waits for it.
    running = false;
    shell.join_tasks();
    EXPECT_EQ(shell.emitted[2].payload["status"], 200);
  }
  // At least three, not exactly: the loop keeps running between the third event and the moment
  // `running` is cleared, so more heartbeats may be sent.
  EXPECT_GE(server.requests().size(), 3u);
  // All the heartbeats have to share one connection; a client that reconnected for each would show
  // three or more.
  EXPECT_EQ(server.connections(), 1);
}

}  // namespace
}  // namespace hourglade
