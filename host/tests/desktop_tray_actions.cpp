// The tray's actions as the application's actions, reached over D-Bus the way the desktop
// reaches them (GNOME's Quit in the dash, `gapplication action`, a launcher's desktop action):
// org.gtk.Actions on the application's object path, from another connection. The real shell,
// the program's tray and run-event handlers, and a loopback service that answers the stops.
#include <gio/gio.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app.h"
#include "desktop_shell_harness.h"
#include "loopback_server.h"
#include "private_session_bus.h"
#include "runtime/session.h"
#include "tray.h"

namespace hourglade::testing {
namespace {

using nlohmann::json;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void arm(RuntimeState& state, const std::string& origin, const std::string& timer) {
  RuntimeConfig config;
  config.access_token = "access-1";
  config.timer_id = timer;
  config.device_id = "device-1";
  config.api_base_url = origin;
  config.started_at_ms = now_ms() - 60'000;
  ASSERT_TRUE(apply_runtime_config(*state.runtime_session, config, origin));
}

// What the desktop does: activate an action of the running application over the session bus.
bool activate_over_dbus(const std::string& bus_name, const std::string& path,
                        const char* action) {
  GError* error = nullptr;
  GDBusConnection* connection = testing::private_session_connection(&error);
  if (connection == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      connection, bus_name.c_str(), path.c_str(), "org.gtk.Actions", "Activate",
      g_variant_new("(s@av@a{sv})", action, g_variant_new_array(G_VARIANT_TYPE_VARIANT, nullptr, 0),
                    g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply == nullptr) {
    ADD_FAILURE() << action << ": " << error->message;
    g_error_free(error);
  } else {
    g_variant_unref(reply);
  }
  g_object_unref(connection);
  return reply != nullptr;
}

TEST(TrayActions, ShowStopAndQuitAreApplicationActions) {
  LoopbackServer service([](const ReceivedRequest&) {
    return http_reply(200, R"({"data":{"outcome":"timer_stopped"}})");
  });
  auto state = std::make_shared<RuntimeState>();
  ShellCallbacks callbacks;
  callbacks.setup = [](Shell& app) { return create_tray(app); };
  callbacks.on_window_event = handle_window_event;
  callbacks.on_run_event = handle_run_event;
  ShellHarness harness(std::move(callbacks));
  harness.shell().manage(state);
  const int status = harness.run([&](ShellHarness& h) {
    ASSERT_TRUE(h.wait_for_page());
    const auto [bus_name, path] = h.on_loop([&] {
      GApplication* app = G_APPLICATION(gtk_window_get_application(h.shell().main_window()));
      return std::pair<std::string, std::string>(g_application_get_application_id(app),
                                                 g_application_get_dbus_object_path(app));
    });
    GtkWidget* window = GTK_WIDGET(h.shell().main_window());

    h.on_loop([&] {
      gtk_widget_hide(window);
      return 0;
    });
    ASSERT_TRUE(activate_over_dbus(bus_name, path, "show"));
    EXPECT_TRUE(h.wait_until([&] { return gtk_widget_get_visible(window) == TRUE; }));

    arm(*state, service.origin(), "timer-1");
    ASSERT_TRUE(activate_over_dbus(bus_name, path, "stop"));
    ASSERT_TRUE(h.wait_until([&] { return service.requests().size() == 1; }));
    EXPECT_EQ(json::parse(service.requests()[0].body)["reason"], "user");

    // Quit holds the exit while it stops the guarded timer, then the app ends with 0.
    arm(*state, service.origin(), "timer-2");
    h.exits_by_itself();
    ASSERT_TRUE(activate_over_dbus(bus_name, path, "quit"));
  });
  EXPECT_EQ(status, 0);
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  const json quit_stop = json::parse(requests[1].body);
  EXPECT_EQ(quit_stop["reason"], "exit");
  EXPECT_EQ(quit_stop["timerId"], "timer-2");
}

}  // namespace
}  // namespace hourglade::testing
