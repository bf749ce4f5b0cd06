// The tray as a panel sees it: the GTK backend's StatusNotifierItem and exported menu, observed
// over the private session bus by a small fake StatusNotifierWatcher, with the program's real
// tray handlers, host commands and runtime stops behind it.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "app.h"
#include "build_constants.h"
#include "commands.h"
#include "fake_shell.h"
#include "fake_status_watcher.h"
#include "loopback_server.h"
#include "runtime/session.h"
#include "shell/gtk/tray_backend.h"
#include "tray.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeWatcher;
using testing::pump_until;

// The program's tray code on a real TrayBackend; everything else recorded by the fake shell.
// Exit requests pass the real run-event handler, as the shell's event loop would do.
class TrayShell : public testing::FakeShell {
 public:
  Status create_tray(TrayIconSpec spec) override { return backend.create(std::move(spec)); }
  bool has_tray(std::string_view id) override { return backend.has(id); }
  Status set_tray_title(std::string_view id, std::optional<std::string> title) override {
    return backend.set_title(id, std::move(title));
  }
  void request_exit(int status) override {
    RunEvent event{RunEvent::Kind::exit_requested, status};
    handle_run_event(*this, event);
    if (!event.exit_prevented) FakeShell::request_exit(status);
  }

  gtk::TrayBackend backend;
};

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TrayOverDbus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void SetUp() override { app.manage(state); }

  // Creates the tray as start-up does (its description adjusted) and waits until the watcher
  // holds it.
  void create_and_register(const std::function<void(TrayIconSpec&)>& adjust = {}) {
    TrayIconSpec spec = tray_icon_spec(app);
    if (adjust) adjust(spec);
    ASSERT_TRUE(app.create_tray(std::move(spec)));
    ASSERT_TRUE(pump_until([&] { return app.backend.registered_with_watcher(); }));
    ASSERT_EQ(watcher->items().size(), 1u);
    // The exported menu appears once its server has the bus.
    ASSERT_TRUE(pump_until([&] { return testing::menu_layout(*watcher).size() == 4; }));
  }
  int menu_id(const std::string& label) {
    for (const auto& entry : testing::menu_layout(*watcher)) {
      if (entry.label == label) return entry.id;
    }
    ADD_FAILURE() << "no menu item " << label;
    return -1;
  }
  void arm_session(const std::string& origin) {
    RuntimeConfig config;
    config.access_token = "access-1";
    config.timer_id = "timer-1";
    config.device_id = "device-1";
    config.api_base_url = origin;
    config.started_at_ms = now_ms() - 60'000;
    ASSERT_TRUE(apply_runtime_config(*state->runtime_session, config, origin));
  }

  std::unique_ptr<FakeWatcher> watcher = std::make_unique<FakeWatcher>();
  std::shared_ptr<RuntimeState> state = std::make_shared<RuntimeState>();
  TrayShell app;
};

TEST_F(TrayOverDbus, ItemDescribesItselfToThePanel) {
  create_and_register();
  EXPECT_TRUE(watcher->items()[0].starts_with("org.kde.StatusNotifierItem-"));
  EXPECT_EQ(watcher->string_property("Id"), "hourglade-tray");
  EXPECT_EQ(watcher->string_property("Title"), "Hourglade");
  EXPECT_EQ(watcher->string_property("Status"), "Active");
  EXPECT_EQ(watcher->string_property("Menu"), gtk::kTrayMenuPath);
  EXPECT_EQ(watcher->string_property("ItemIsMenu"), "false");
  EXPECT_EQ(watcher->string_property("XAyatanaLabel"), "");
  GVariant* tooltip = watcher->property("ToolTip");
  ASSERT_NE(tooltip, nullptr);
  const gchar* tooltip_title = nullptr;
  g_variant_get_child(tooltip, 2, "&s", &tooltip_title);
  EXPECT_STREQ(tooltip_title, "Hourglade");
  g_variant_unref(tooltip);
}

TEST_F(TrayOverDbus, IconIsTheBlackGlyphDrawnByAlpha) {
  create_and_register();
  GVariant* pixmaps = watcher->property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  ASSERT_EQ(g_variant_n_children(pixmaps), 1u);
  gint width = 0;
  gint height = 0;
  GVariant* bytes = nullptr;
  g_variant_get_child(pixmaps, 0, "(ii@ay)", &width, &height, &bytes);
  EXPECT_EQ(width, 44);
  EXPECT_EQ(height, 44);
  gsize size = 0;
  const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
  ASSERT_EQ(size, 44u * 44u * 4u);
  int opaque = 0;
  int clear = 0;
  for (gsize i = 0; i < size; i += 4) {
    EXPECT_EQ(argb[i + 1] | argb[i + 2] | argb[i + 3], 0) << "pixel " << i / 4 << " not black";
    opaque += argb[i] == 255;
    clear += argb[i] == 0;
  }
  EXPECT_GT(opaque, 100);
  EXPECT_GT(clear, 100);
  g_variant_unref(bytes);
  g_variant_unref(pixmaps);
}

// The panel recolours a themed symbolic icon to suit its background; the pixmap stays for
// panels that cannot find the icon.
TEST_F(TrayOverDbus, IconNamesTheSymbolicGlyphAndKeepsThePixmap) {
  gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), HOURGLADE_ICONS_DIR);
  create_and_register();
  EXPECT_EQ(watcher->string_property("IconName"), kTrayIconName);
  GVariant* pixmaps = watcher->property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  EXPECT_EQ(g_variant_n_children(pixmaps), 1u);
  g_variant_unref(pixmaps);
}

TEST_F(TrayOverDbus, IconNameStaysEmptyWhenTheThemeLacksTheIcon) {
  create_and_register([](TrayIconSpec& spec) { spec.icon_name = "hourglade-absent-symbolic"; });
  EXPECT_EQ(watcher->string_property("IconName"), "");
}

TEST_F(TrayOverDbus, LabelFollowsConfigureRuntime) {
  create_and_register();
  const json started = {{"accessToken", "access-1"}, {"timerId", "timer-1"},
                        {"deviceId", "device-1"},
                        {"apiBaseUrl", std::string(build::kApiOrigin) + "/"},
                        {"startedAtMs", now_ms() - 65 * 60'000 - 5'000}};
  ASSERT_EQ(dispatch_command(app, "configure_runtime", {{"config", started}}),
            Result<json>(json(nullptr)));
  ASSERT_TRUE(pump_until([&] { return !watcher->labels().empty(); }));
  EXPECT_EQ(watcher->labels().back(), " 1:05");
  EXPECT_EQ(watcher->string_property("XAyatanaLabel"), " 1:05");

  // A refused configuration leaves the label alone.
  json untrusted = started;
  untrusted["apiBaseUrl"] = "http://localhost:47820";
  untrusted["startedAtMs"] = nullptr;
  EXPECT_FALSE(dispatch_command(app, "configure_runtime", {{"config", untrusted}})->has_value());
  EXPECT_EQ(watcher->string_property("XAyatanaLabel"), " 1:05");

  json stopped = started;
  stopped["timerId"] = nullptr;
  stopped["startedAtMs"] = nullptr;
  ASSERT_EQ(dispatch_command(app, "configure_runtime", {{"config", stopped}}),
            Result<json>(json(nullptr)));
  ASSERT_TRUE(pump_until([&] { return watcher->labels().size() == 2; }));
  EXPECT_EQ(watcher->labels().back(), "");
  EXPECT_EQ(watcher->string_property("XAyatanaLabel"), "");
}

TEST_F(TrayOverDbus, LabelsSetFromSeveralThreadsEndOnTheCurrentOne) {
  create_and_register();
  constexpr int kThreads = 4, kEach = 300;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int k = 0; k < kEach; ++k) {
          (void)app.set_tray_title("hourglade-tray", std::to_string(t) + ":" + std::to_string(k));
        }
      });
    }
  }
  // Every label was new, so every one was signalled; the last signal is the current label.
  ASSERT_TRUE(pump_until([&] { return watcher->labels().size() == kThreads * kEach; }));
  EXPECT_EQ(watcher->labels().back(), watcher->string_property("XAyatanaLabel"));
}

TEST_F(TrayOverDbus, ActivateShowsTheWindowAndOtherClicksDoNot) {
  create_and_register();
  ASSERT_TRUE(watcher->item_method("SecondaryActivate"));
  EXPECT_TRUE(app.window_calls().empty());
  ASSERT_TRUE(watcher->item_method("Activate"));
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(app.exit_requests.empty());
}

TEST_F(TrayOverDbus, MenuHasItsFourEntriesAllEnabled) {
  create_and_register();
  const auto entries = testing::menu_layout(*watcher);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].label, "Open Hourglade");
  EXPECT_EQ(entries[1].label, "Stop timer");
  EXPECT_EQ(entries[2].type, "separator");
  EXPECT_EQ(entries[3].label, "Quit Hourglade");
  for (const auto& entry : entries) EXPECT_TRUE(entry.enabled) << entry.label;
}

TEST_F(TrayOverDbus, OpenShowsTheWindow) {
  create_and_register();
  ASSERT_TRUE(testing::click_menu_item(*watcher, menu_id("Open Hourglade")));
  ASSERT_TRUE(pump_until([&] { return app.window_calls().size() == 3; }));
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

TEST_F(TrayOverDbus, StopPostsAUserStopToTheService) {
  testing::LoopbackServer service([](const testing::ReceivedRequest&) {
    return testing::http_reply(200, R"({"data":{"outcome":"timer_stopped"}})");
  });
  arm_session(service.origin());
  create_and_register();
  ASSERT_TRUE(testing::click_menu_item(*watcher, menu_id("Stop timer")));
  ASSERT_TRUE(pump_until([&] { return !service.requests().empty(); }));
  app.join_tasks();
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].request_line().starts_with("POST /api/v1/")) << requests[0].request_line();
  EXPECT_EQ(json::parse(requests[0].body)["reason"], "user");
  EXPECT_TRUE(app.exit_requests.empty());
  EXPECT_TRUE(app.window_calls().empty());
}

TEST_F(TrayOverDbus, StopWithNothingGuardedSendsNothing) {
  testing::LoopbackServer service(
      [](const testing::ReceivedRequest&) { return testing::http_reply(200, "{}"); });
  create_and_register();
  ASSERT_TRUE(testing::click_menu_item(*watcher, menu_id("Stop timer")));
  pump_until([] { return false; }, 300ms);
  app.join_tasks();
  EXPECT_TRUE(service.requests().empty());
  EXPECT_TRUE(app.emitted.empty());
}

TEST_F(TrayOverDbus, QuitRunsTheStopOnQuitThenExitsWithZero) {
  testing::LoopbackServer service([](const testing::ReceivedRequest&) {
    return testing::http_reply(200, R"({"data":{"outcome":"timer_stopped"}})");
  });
  arm_session(service.origin());
  create_and_register();
  ASSERT_TRUE(testing::click_menu_item(*watcher, menu_id("Quit Hourglade")));
  ASSERT_TRUE(app.wait_for([&] { return !app.exit_requests.empty(); }, 6s));
  app.join_tasks();
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json::parse(requests[0].body)["reason"], "exit");
}

TEST(TrayWithoutWatcher, StandsInWithAStatusIconAndRegistersWhenAWatcherAppears) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TrayShell app;
  ASSERT_TRUE(create_tray(app));
  pump_until([] { return false; }, 200ms);
  EXPECT_FALSE(app.backend.registered_with_watcher());
  EXPECT_TRUE(app.has_tray("hourglade-tray"));
  // The fallback has no text beside the icon: its tooltip carries the running time.
  EXPECT_EQ(app.backend.status_icon_tooltip(), "Hourglade");
  EXPECT_TRUE(app.set_tray_title("hourglade-tray", " 0:01"));
  EXPECT_TRUE(pump_until([&] { return app.backend.status_icon_tooltip() == "Hourglade 0:01"; }));
  EXPECT_TRUE(app.set_tray_title("hourglade-tray", std::nullopt));
  EXPECT_TRUE(pump_until([&] { return app.backend.status_icon_tooltip() == "Hourglade"; }));
  EXPECT_TRUE(app.set_tray_title("hourglade-tray", " 0:01"));

  FakeWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return app.backend.registered_with_watcher(); }));
  ASSERT_EQ(watcher.items().size(), 1u);
  EXPECT_EQ(watcher.string_property("XAyatanaLabel"), " 0:01");
  EXPECT_EQ(app.backend.status_icon_tooltip(), std::nullopt);
}

TEST(TrayBackendCreate, RefusesABadImageAndASecondIcon) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  {
    gtk::TrayBackend backend;
    TrayIconSpec spec;
    spec.id = "broken";
    spec.png = {0x89, 'P', 'N', 'G', 0, 1, 2, 3};
    const auto created = backend.create(std::move(spec));
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().starts_with("tray icon image could not be decoded"));
    EXPECT_FALSE(backend.has("broken"));
    EXPECT_FALSE(backend.set_title("broken", " 0:01").has_value());
  }
  TrayShell app;
  ASSERT_TRUE(create_tray(app));
  EXPECT_FALSE(create_tray(app).has_value());
  EXPECT_FALSE(app.has_tray("other"));
  EXPECT_FALSE(app.set_tray_title("other", std::nullopt).has_value());
}

}  // namespace
}  // namespace hourglade
