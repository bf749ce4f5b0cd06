// The track reminder's notification on a real desktop stack: the real shell sends it through
// GLib to a stand-in org.freedesktop.Notifications, its button runs the app's "start-timer"
// action (the page of this test does not listen, so the window comes forward instead), and it
// is withdrawn.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "desktop_shell_harness.h"
#include "fake_notifications.h"
#include "track_reminder_notice.h"
#include "tray.h"

namespace hourglade::testing {
namespace {

TEST(ReminderNotification, SentWithItsButtonWhichReachesTheAppAndWithdrawn) {
  FakeNotifications server;
  ASSERT_TRUE(server.owned());
  ShellCallbacks callbacks;
  callbacks.setup = [](Shell& app) { return create_tray(app); };
  ShellHarness harness(callbacks, test_config());
  harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    GtkWidget* window = GTK_WIDGET(h.shell().main_window());
    h.on_loop([&] {
      gtk_widget_hide(window);
      return 0;
    });
    const auto send = [&] {
      return h.shell().send_notification(
          {.id = std::string(kReminderNotificationId),
           .title = "No timer is running",
           .body = "You’ve been active for 10 minutes without a timer.",
           .default_action = std::string(kFocusWorkAction),
           .buttons = {{"Start timer", std::string(kStartTimerAction)}}});
    };
    const auto count = [&] { return h.on_loop([&] { return server.received().size(); }); };
    ASSERT_TRUE(send());
    ASSERT_TRUE(h.wait_until([&] { return server.received().size() == 1; }));
    const ReceivedNotification sent = h.on_loop([&] { return server.received().front(); });
    EXPECT_EQ(sent.summary, "No timer is running");
    EXPECT_EQ(sent.body, "You’ve been active for 10 minutes without a timer.");
    EXPECT_NE(std::find(sent.actions.begin(), sent.actions.end(), "default"), sent.actions.end());
    const auto label = std::find(sent.actions.begin(), sent.actions.end(), "Start timer");
    ASSERT_NE(label, sent.actions.end());
    ASSERT_NE(label, sent.actions.begin());
    const std::string button = *(label - 1);

    // Withdrawn: the service is told to close it.
    h.shell().withdraw_notification(kReminderNotificationId);
    EXPECT_TRUE(h.wait_until([&] {
      const auto& ids = server.closed();
      return std::find(ids.begin(), ids.end(), sent.id) != ids.end();
    }));

    // Sent again, its button reaches the app's action.
    ASSERT_TRUE(send());
    ASSERT_TRUE(h.wait_until([&] { return server.received().size() == 2; }));
    const std::uint32_t again = h.on_loop([&] { return server.received().back().id; });
    EXPECT_EQ(count(), 2u);
    h.on_loop([&] {
      server.invoke(again, button);
      return 0;
    });
    EXPECT_TRUE(h.wait_until([&] { return gtk_widget_get_mapped(window) == TRUE; }));
  });
}

}  // namespace
}  // namespace hourglade::testing
