// The page's notifications reach the desktop's notification service through the application:
// the real shell and web view, the program's tray (its "show" is the notification's default
// action) and a stand-in org.freedesktop.Notifications on the session bus, which GLib speaks to
// when no portal or GNOME's own service answers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>

#include "app.h"
#include "desktop_shell_harness.h"
#include "fake_notifications.h"
#include "tray.h"

#include <gdk/gdkx.h>

#include "x_screen.h"

namespace hourglade::testing {
namespace {

constexpr const char* kIdleText = "Stopped after 5 minutes idle, the idle time wasn't counted.";
constexpr const char* kAutomaticText = "Timer stopped automatically.";

// What the page does when it tells the desktop (page/src/timer/notify.ts).
std::string notify_script(const std::string& text) {
  return "new Notification('Hourglade', {body: " + nlohmann::json(text).dump() +
         ", tag: 'timer-runtime'}); return true;";
}

ShellCallbacks app_callbacks() {
  ShellCallbacks callbacks;
  callbacks.setup = [](Shell& app) { return create_tray(app); };
  callbacks.on_window_event = handle_window_event;
  return callbacks;
}

void hide(ShellHarness& h) {
  h.on_loop([&] {
    gtk_widget_hide(GTK_WIDGET(h.shell().main_window()));
    return 0;
  });
}

void show_from_tray(ShellHarness& h) {
  h.on_loop([&] {
    g_action_group_activate_action(
        G_ACTION_GROUP(gtk_window_get_application(h.shell().main_window())), "show", nullptr);
    return 0;
  });
}

TEST(PageNotifications, HiddenWindowNotifiesAndTheNotificationBringsItBack) {
  FakeNotifications server;
  ASSERT_TRUE(server.owned());
  AppConfig config = test_config();
  const std::string app_id = config.identity.identifier;
  ShellHarness harness(app_callbacks(), std::move(config));
  harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    // The app's own origin holds the grant from the start.
    EXPECT_EQ(h.js("return Notification.permission;"), "\"granted\"");
    EXPECT_EQ(h.js("return await Notification.requestPermission();"), "\"granted\"");
    GtkWidget* window = GTK_WIDGET(h.shell().main_window());
    const auto mapped = [&] { return gtk_widget_get_mapped(window) == TRUE; };
    const auto received = [&] { return h.on_loop([&] { return server.received(); }); };
    const auto closed = [&](std::uint32_t id) {
      const auto& ids = server.closed();
      return std::find(ids.begin(), ids.end(), id) != ids.end();
    };

    // While the window is shown the page reads itself as visible; hidden to the tray, as hidden:
    // what the page decides with.
    EXPECT_TRUE(h.wait_for_page("document.visibilityState === 'visible'"));
    // One that comes while the user can see the window is not sent (the one below is the
    // server's first).
    ASSERT_EQ(h.js(notify_script(kAutomaticText)), "true");
    hide(h);
    ASSERT_TRUE(h.wait_for_page("document.visibilityState === 'hidden'"));

    ASSERT_EQ(h.js(notify_script(kIdleText)), "true");
    ASSERT_TRUE(h.wait_until([&] { return !server.received().empty(); }));
    ASSERT_EQ(received().size(), 1u);
    const ReceivedNotification first = received().front();
    EXPECT_EQ(first.summary, "Hourglade");
    EXPECT_EQ(first.body, kIdleText);
    EXPECT_EQ(first.image_path, app_id);  // the app's icon, by its name in the icon theme
    EXPECT_EQ(first.desktop_entry, app_id);
    EXPECT_EQ(first.replaces_id, 0u);
    EXPECT_NE(std::find(first.actions.begin(), first.actions.end(), "default"),
              first.actions.end());

    // A newer notice takes the older one's place instead of adding a second.
    ASSERT_EQ(h.js(notify_script(kAutomaticText)), "true");
    ASSERT_TRUE(h.wait_until([&] { return server.received().size() == 2; }));
    const ReceivedNotification second = received().back();
    EXPECT_EQ(second.body, kAutomaticText);
    EXPECT_EQ(second.replaces_id, first.id);

    // Opening the window another way (the tray) withdraws it.
    EXPECT_TRUE(h.on_loop([&] { return server.closed().empty(); }));
    show_from_tray(h);
    EXPECT_TRUE(h.wait_until(mapped));
    EXPECT_TRUE(h.wait_until([&] { return closed(second.id); }));

    // A click on it brings the window back, presented with the token the server sent for the
    // click (on X11 the window's startup id).
    hide(h);
    ASSERT_TRUE(h.wait_for_page("document.visibilityState === 'hidden'"));
    ASSERT_EQ(h.js(notify_script(kIdleText)), "true");
    ASSERT_TRUE(h.wait_until([&] { return server.received().size() == 3; }));
    const ReceivedNotification third = received().back();
    h.on_loop([&] {
      server.activation_token(third.id, "notification-click-token");
      server.invoke(third.id, "default");
      return 0;
    });
    EXPECT_TRUE(h.wait_until(mapped));
    EXPECT_TRUE(h.wait_for_page("document.visibilityState === 'visible'"));
    XScreen x;
    const Window xid =
        h.on_loop([&] { return gdk_x11_window_get_xid(gtk_widget_get_window(window)); });
    EXPECT_EQ(x.text_property(xid, "_NET_STARTUP_ID").value_or("(none)"),
              "notification-click-token");
    // The window is back: the clicked notification goes from the screen too, even from a
    // server that leaves a clicked notification there (LXQt's).
    EXPECT_TRUE(h.wait_until([&] { return closed(third.id); }));

    // A token the server sends for a notification of another app is not taken.
    hide(h);
    h.on_loop([&] {
      server.activation_token(third.id + 100, "another-apps-token");
      return 0;
    });
    EXPECT_TRUE(h.wait_for_page("document.visibilityState === 'hidden'"));
    show_from_tray(h);
    EXPECT_TRUE(h.wait_until(mapped));
    std::this_thread::sleep_for(200ms);
    EXPECT_NE(x.text_property(xid, "_NET_STARTUP_ID").value_or("(none)"), "another-apps-token");
    EXPECT_EQ(received().size(), 3u);
  });
}

// GLib's messages about notifications, counted as they are written.
std::atomic<int> notification_messages{0};

GLogWriterOutput count_notification_messages(GLogLevelFlags level, const GLogField* fields,
                                             gsize count, gpointer data) {
  for (gsize i = 0; i < count; ++i) {
    if (std::string_view(fields[i].key) != "MESSAGE" || fields[i].length != -1) continue;
    if (std::string_view(static_cast<const char*>(fields[i].value)).find("notification") !=
        std::string_view::npos) {
      ++notification_messages;
    }
  }
  return g_log_writer_default(level, fields, count, data);
}

TEST(PageNotifications, WithNoNotificationServiceNothingFailsAndOneMessageAtMost) {
  g_log_set_writer_func(count_notification_messages, nullptr, nullptr);
  ShellHarness harness(app_callbacks());
  harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    hide(h);
    ASSERT_TRUE(h.wait_for_page("document.visibilityState === 'hidden'"));
    for (const char* text : {kIdleText, kAutomaticText, kIdleText}) {
      EXPECT_EQ(h.js(notify_script(text)), "true");
    }
    // The bus gives up on the missing service after its call time-out (25 s); the page and the
    // window go on meanwhile.
    EXPECT_EQ(h.js("return 1 + 1;"), "2");
    EXPECT_TRUE(h.wait_until([] { return notification_messages.load() >= 1; }, 60s));
    h.on_loop([&] {
      gtk_widget_show(GTK_WIDGET(h.shell().main_window()));
      return 0;
    });
    EXPECT_TRUE(h.wait_for_page("document.visibilityState === 'visible'"));
    std::this_thread::sleep_for(2s);  // the other two calls fail within this

  });
  EXPECT_LE(notification_messages.load(), 1);
}

}  // namespace
}  // namespace hourglade::testing
