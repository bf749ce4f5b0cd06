// The track reminder in the app: the switch, the page's word on sign-in and timers, the shared
// idle source, and the notification it sends and withdraws.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "daily_switches.h"
#include "fake_shell.h"
#include "monitor_fakes.h"
#include "track_reminder_notice.h"
#include "tray.h"

namespace hourglade {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Drives the hook from track_reminder_hook with a fake idle source and a clock that moves in
// 5-second steps, so an hour passes without waiting. The switch lives in the DailySwitches the app
// manages, while sign-in and timer state reach the hook through the shared session that
// configure() fills. A reminding test therefore turns the switch on, calls configure(), ticks, and
// reads what the fake shell recorded.
class ReminderNotice : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hourglade-remind-XXXXXX").string();
    root = mkdtemp(pattern.data());
    // Both files lie under the temporary root, so turning a switch on in a test leaves the user's
    // own settings and autostart entry alone.
    app.manage(std::make_shared<DailySwitches>(SwitchPaths{
        (root / "settings.ini").string(), (root / "autostart.desktop").string(), "/bin/true"}));
    // One second since the last input: the user counts as active unless a test sets another
    // reading.
    idle.set(std::chrono::milliseconds(1'000));
  }
  void TearDown() override { fs::remove_all(root); }
  void configure(bool timer_running) {
    RuntimeConfig config;
    config.access_token = "token";
    config.device_id = "device";
    config.api_base_url = "https://api.example";
    config.timer_running = timer_running;
    ASSERT_TRUE(apply_runtime_config(*session, config, "https://api.example"));
  }
  // Ticks of 5 s for the duration, from where the last run ended.
  void tick_for(std::chrono::seconds length) {
    // The offset carries over between calls: nine minutes end with the tick at 535 s, and the next
    // call begins at 540 s.
    for (auto spent = 0s; spent < length; spent += 5s, at += 5s) hook(idle, start + at);
  }
  fs::path root;
  testing::FakeShell app;
  testing::FakeIdle idle;
  std::shared_ptr<SharedSession> session = std::make_shared<SharedSession>();
  MonotonicClock::time_point start{};
  std::chrono::seconds at{0};
  // Declared after app, session and start because its initializer uses them. It also runs before
  // SetUp, when the app does not manage the switches yet.
  std::function<void(IdleSource&, MonotonicClock::time_point)> hook =
      track_reminder_hook(app, session, false, start);
};

TEST_F(ReminderNotice, OffItAsksTheDesktopNothingAndSendsNothing) {
  configure(false);
  tick_for(60min);
  EXPECT_EQ(idle.query_count(), 0);
  EXPECT_TRUE(app.notifications.empty());
}

TEST_F(ReminderNotice, OnItRemindsOnceAfterTenMinutesAndATimerWithdrawsIt) {
  ASSERT_TRUE(app.state<DailySwitches>()->set(kRemindToTrackSwitch, true));
  configure(false);
  tick_for(9min);
  EXPECT_TRUE(app.notifications.empty());
  // These ticks run from 540 s to 655 s and so pass the ten-minute mark at 600 s.
  tick_for(2min);
  ASSERT_EQ(app.notifications.size(), 1u);
  const DesktopNotification& sent = app.notifications[0];
  EXPECT_EQ(sent.id, "track-reminder");
  EXPECT_EQ(sent.title, "No timer is running");
  EXPECT_EQ(sent.body, "You’ve been active for 10 minutes without a timer.");
  EXPECT_EQ(sent.default_action, "focus-work");
  EXPECT_EQ(sent.buttons, (std::vector<std::pair<std::string, std::string>>{
                              {"Start timer", "start-timer"}}));
  EXPECT_GT(idle.query_count(), 0);

  configure(true);  // a timer started, here or on another device
  // Taken after the timer is set, so any later reading of the idle source shows as a difference.
  const int queries = idle.query_count();
  tick_for(5s);
  EXPECT_EQ(app.withdrawn, std::vector<std::string>{"track-reminder"});
  tick_for(40min);
  EXPECT_EQ(idle.query_count(), queries) << "no reading while a timer runs";
  EXPECT_EQ(app.notifications.size(), 1u);
}

TEST_F(ReminderNotice, ADesktopWithoutIdleTimeGetsNoReminders) {
  ASSERT_TRUE(app.state<DailySwitches>()->set(kRemindToTrackSwitch, true));
  configure(false);
  // The setup matches the reminding test up to here; what differs is that the idle reading is now
  // an error.
  idle.set(std::unexpected(IdleFailure::never));
  tick_for(60min);
  EXPECT_TRUE(app.notifications.empty());
}

TEST_F(ReminderNotice, TheActionsReachThePage) {
  ASSERT_TRUE(create_tray(app));
  // The ids of the notification's button and default action go through the same handler as the
  // tray's menu items.
  app.tray.on_menu_event("start-timer");
  app.tray.on_menu_event("focus-work");
  ASSERT_EQ(app.emitted.size(), 2u);
  // The id "start-timer" reaches the page as "start", while "focus-work" keeps its name.
  EXPECT_EQ(app.emitted[0].payload.dump(), R"({"action":"start"})");
  EXPECT_EQ(app.emitted[1].payload.dump(), R"({"action":"focus-work"})");
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"unminimize", "show", "focus"}))
      << "the work field needs the window";
}

}  // namespace
}  // namespace hourglade
