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
  Status set_tray_note(std::string_view id, std::optional<std::string> note) override {
    return backend.set_note(id, std::move(note));
  }
  Status set_tray_item_checked(std::string_view id, std::string_view item_id,
                               bool checked) override {
    return backend.set_item_checked(id, item_id, checked);
  }
  bool tray_shown(std::string_view id) override { return backend.has(id) && backend.shown(); }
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
    ASSERT_TRUE(pump_until([&] { return testing::menu_layout(*watcher).size() == 7; }));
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
  // Registered by its object path, so the watcher knows it by the connection's unique name.
  EXPECT_EQ(watcher->registrations(), std::vector<std::string>{std::string(gtk::kTrayItemPath)});
  EXPECT_TRUE(watcher->items()[0].starts_with(":")) << watcher->items()[0];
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

// The template glyph's alpha channel, 44 x 44, row by row.
std::vector<guint8> template_alpha() {
  GInputStream* stream = g_memory_input_stream_new_from_data(kTrayTemplatePng.data(),
                                                             kTrayTemplatePng.size(), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  std::vector<guint8> alpha;
  if (pixbuf == nullptr) return alpha;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) alpha.push_back(pixels[y * stride + x * 4 + 3]);
  }
  g_object_unref(pixbuf);
  return alpha;
}

// The pixmap is the template's black ink where the template draws, over a white outline that
// reads on dark panels; elsewhere it is clear. It comes at the sizes panels draw, up to the
// template's own 44 pixels (a 22-pixel panel at a scale of 2), each made from that one.
TEST_F(TrayOverDbus, IconPixmapIsTheBlackGlyphOverALightOutline) {
  create_and_register();
  GVariant* pixmaps = watcher->property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  std::vector<int> sizes;
  for (gsize n = 0; n < g_variant_n_children(pixmaps); ++n) {
    gint width = 0;
    gint height = 0;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, n, "(ii@ay)", &width, &height, &bytes);
    SCOPED_TRACE(width);
    EXPECT_EQ(width, height);
    sizes.push_back(width);
    gsize size = 0;
    const auto* argb = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &size, 1));
    ASSERT_EQ(size, static_cast<gsize>(width) * height * 4);
    int black = 0;
    int white = 0;
    int clear = 0;
    for (gsize i = 0; i < size; i += 4) {
      const guint8 alpha = argb[i];
      EXPECT_TRUE(argb[i + 1] == argb[i + 2] && argb[i + 2] == argb[i + 3]) << "pixel " << i / 4;
      // The template's edges are soft, and so are the outline's: nearly opaque counts.
      black += alpha >= 200 && argb[i + 1] <= 55;
      white += alpha >= 200 && argb[i + 1] >= 200;
      clear += alpha == 0;
    }
    // Ink, outline and clear ground each cover a good share of the image at every size.
    const int share = width * height / 20;
    EXPECT_GT(black, share);
    EXPECT_GT(white, share);
    EXPECT_GT(clear, share);
    if (width == 44) {
      const std::vector<guint8> ink = template_alpha();
      ASSERT_EQ(ink.size(), 44u * 44u);
      for (gsize i = 0; i < size; i += 4) {
        EXPECT_GE(argb[i], ink[i / 4]) << "pixel " << i / 4 << " lost ink";
        if (ink[i / 4] == 255) EXPECT_EQ(argb[i + 1], 0) << "ink pixel " << i / 4 << " not black";
      }
    }
    g_variant_unref(bytes);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 22, 24, 32, 44}));
  g_variant_unref(pixmaps);
}

// Every property a panel reads, with the type the item's interface declares: a property that
// is missing or of another type is dropped by GDBus proxies (GNOME's extension, waybar), and a
// host that finds no Id or Menu gives up on the item.
TEST_F(TrayOverDbus, EveryPropertyHasItsDeclaredType) {
  create_and_register();
  struct Expected {
    const char* name;
    const char* type;
  };
  const Expected properties[] = {
      {"Category", "s"},         {"Id", "s"},
      {"Title", "s"},            {"Status", "s"},
      {"WindowId", "i"},         {"IconThemePath", "s"},
      {"IconName", "s"},         {"IconPixmap", "a(iiay)"},
      {"OverlayIconName", "s"},  {"OverlayIconPixmap", "a(iiay)"},
      {"AttentionIconName", "s"}, {"AttentionIconPixmap", "a(iiay)"},
      {"AttentionMovieName", "s"}, {"ToolTip", "(sa(iiay)ss)"},
      {"ItemIsMenu", "b"},       {"Menu", "o"},
      {"XAyatanaLabel", "s"},    {"XAyatanaLabelGuide", "s"},
      {"XAyatanaOrderingIndex", "u"},
  };
  GVariant* all = watcher->call(std::string(gtk::kTrayItemPath).c_str(),
                                "org.freedesktop.DBus.Properties", "GetAll",
                                g_variant_new("(s)", "org.kde.StatusNotifierItem"));
  ASSERT_NE(all, nullptr);
  GVariant* dict = g_variant_get_child_value(all, 0);
  EXPECT_EQ(g_variant_n_children(dict), std::size(properties));
  for (const Expected& expected : properties) {
    SCOPED_TRACE(expected.name);
    GVariant* one = watcher->property(expected.name);
    ASSERT_NE(one, nullptr);
    EXPECT_STREQ(g_variant_get_type_string(one), expected.type);
    GVariant* listed = g_variant_lookup_value(dict, expected.name, nullptr);
    ASSERT_NE(listed, nullptr) << "missing from GetAll";
    EXPECT_TRUE(g_variant_equal(listed, one));
    g_variant_unref(listed);
    g_variant_unref(one);
  }
  g_variant_unref(dict);
  g_variant_unref(all);
  EXPECT_EQ(watcher->string_property("Id"), "hourglade-tray");
  EXPECT_EQ(watcher->string_property("Menu"), gtk::kTrayMenuPath);
}

// A panel restarting (a shell restart, the extension turned off and on around a screen lock)
// takes the watcher away and brings a new one: the item registers with each.
TEST_F(TrayOverDbus, RegistersAgainEveryTimeTheWatcherComesBack) {
  create_and_register();
  for (int cycle = 1; cycle <= 8; ++cycle) {
    SCOPED_TRACE(cycle);
    watcher.reset();
    ASSERT_TRUE(pump_until([&] { return !app.backend.registered_with_watcher(); }));
    EXPECT_FALSE(app.tray_shown("hourglade-tray"));
    watcher = std::make_unique<FakeWatcher>();
    ASSERT_TRUE(pump_until([&] { return app.backend.registered_with_watcher(); }));
    ASSERT_EQ(watcher->registrations().size(), 1u);
    EXPECT_EQ(watcher->string_property("Id"), "hourglade-tray");
    EXPECT_EQ(watcher->string_property("Menu"), gtk::kTrayMenuPath);
    EXPECT_TRUE(pump_until([&] { return app.tray_shown("hourglade-tray"); }));
  }
}

TEST(TrayHost, AWatcherWithoutAHostDoesNotShowTheIcon) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  FakeWatcher watcher(/*with_host=*/false);
  TrayShell app;
  ASSERT_TRUE(create_tray(app));
  ASSERT_TRUE(pump_until([&] { return app.backend.registered_with_watcher(); }));
  pump_until([] { return false; }, 300ms);
  EXPECT_FALSE(app.tray_shown("hourglade-tray"));
}

// Panels come and go under a watcher that stays (a panel restarted, GNOME's extension turned
// off while another keeps the watcher): the icon counts as shown while any host remains, and
// again as soon as one registers.
TEST_F(TrayOverDbus, CountsAsShownOnlyWhileAHostRemains) {
  create_and_register();
  ASSERT_TRUE(pump_until([&] { return app.tray_shown("hourglade-tray"); }));
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE(cycle);
    watcher->add_host();  // a second panel
    const int queries = watcher->host_queries();
    watcher->remove_host();
    EXPECT_TRUE(pump_until([&] { return watcher->host_queries() > queries; }))
        << "a host leaving makes the item ask whether others remain";
    pump_until([] { return false; }, 200ms);
    EXPECT_TRUE(app.tray_shown("hourglade-tray")) << "one host remains";

    watcher->remove_host();
    EXPECT_TRUE(pump_until([&] { return !app.tray_shown("hourglade-tray"); }))
        << "the last host has gone";
    EXPECT_TRUE(app.backend.registered_with_watcher()) << "the watcher still holds the item";

    watcher->add_host();
    EXPECT_TRUE(pump_until([&] { return app.tray_shown("hourglade-tray"); }));
  }
}

std::string tooltip_part(FakeWatcher& watcher, int index) {
  GVariant* tooltip = watcher.property("ToolTip");
  if (tooltip == nullptr) return "(missing)";
  const gchar* text = nullptr;
  g_variant_get_child(tooltip, index, "&s", &text);
  std::string result = text != nullptr ? text : "";
  g_variant_unref(tooltip);
  return result;
}

// Hosts that draw no label show the running time on hover: the tooltip's title carries it
// (LXQt shows nothing but the title), its text the note, and every change is signalled.
TEST_F(TrayOverDbus, TooltipTitleFollowsTheRunningTimeAndTextTheNote) {
  create_and_register();
  EXPECT_EQ(tooltip_part(*watcher, 2), "Hourglade");
  EXPECT_EQ(tooltip_part(*watcher, 3), "");
  struct Step {
    std::optional<std::string> title;
    std::optional<std::string> note;
    const char* tip_title;
    const char* tip_text;
  };
  const Step steps[] = {
      {" 1:05", std::nullopt, "Hourglade 1:05", ""},
      {" 1:06", std::nullopt, "Hourglade 1:06", ""},
      {" 1:06", "Idle detection is unavailable", "Hourglade 1:06",
       "Idle detection is unavailable"},
      {std::nullopt, "Idle detection is unavailable", "Hourglade",
       "Idle detection is unavailable"},
      {std::nullopt, std::nullopt, "Hourglade", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.tip_title);
    const int signals = watcher->tooltip_signals();
    ASSERT_TRUE(app.set_tray_title("hourglade-tray", step.title));
    ASSERT_TRUE(app.set_tray_note("hourglade-tray", step.note));
    EXPECT_TRUE(pump_until([&] { return watcher->tooltip_signals() > signals; }));
    EXPECT_EQ(tooltip_part(*watcher, 2), step.tip_title);
    EXPECT_EQ(tooltip_part(*watcher, 3), step.tip_text);
  }
}

// The panel hands its activation token just before Activate; the shell presents the window
// with it (desktop_tray_app.cpp follows it to the window).
TEST_F(TrayOverDbus, ActivationTokenFromThePanelReachesItsHandler) {
  std::vector<std::string> seen;
  app.backend.on_activation_token([&](std::string token) { seen.push_back("token " + token); });
  create_and_register();
  ASSERT_TRUE(watcher->provide_token("panel-token-1"));
  ASSERT_TRUE(watcher->item_method("Activate"));
  ASSERT_TRUE(pump_until([&] { return app.window_calls().size() == 3; }));
  EXPECT_EQ(seen, std::vector<std::string>{"token panel-token-1"});
  // An empty token is none.
  ASSERT_TRUE(watcher->provide_token(""));
  EXPECT_EQ(seen.size(), 1u);
}

// The panel recolours a themed symbolic icon to suit its background; the pixmap stays for
// panels that cannot find the icon.
TEST_F(TrayOverDbus, IconNamesTheSymbolicGlyphAndKeepsThePixmap) {
  gtk_icon_theme_prepend_search_path(gtk_icon_theme_get_default(), HOURGLADE_ICONS_DIR);
  create_and_register();
  EXPECT_EQ(watcher->string_property("IconName"), kTrayIconName);
  EXPECT_EQ(watcher->string_property("IconThemePath"), "");
  GVariant* pixmaps = watcher->property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  EXPECT_GT(g_variant_n_children(pixmaps), 0u);
  g_variant_unref(pixmaps);
}

TEST_F(TrayOverDbus, IconNameStaysEmptyWhenTheThemeLacksTheIcon) {
  create_and_register([](TrayIconSpec& spec) { spec.icon_name = "hourglade-absent-symbolic"; });
  EXPECT_EQ(watcher->string_property("IconName"), "");
}

// Running uninstalled, the icon is in the build's icons folder only. Hosts read a name from
// IconThemePath each their own way (Cinnamon's applet takes a name with "symbolic" in it for
// one of its theme's and draws nothing), so the item names no icon and every host draws the
// pixmaps.
TEST_F(TrayOverDbus, UninstalledTheItemNamesNoIconAndNoThemePath) {
  TrayIconSpec spec = tray_icon_spec(app);
  spec.icon_name = "hourglade-uninstalled-symbolic";  // in no theme: only in the folder below
  const std::string folder = ::testing::TempDir() + "/hourglade-icons";
  g_mkdir_with_parents(folder.c_str(), 0700);
  ASSERT_TRUE(g_file_set_contents((folder + "/" + spec.icon_name + ".svg").c_str(),
                                  "<svg xmlns='http://www.w3.org/2000/svg' width='16' "
                                  "height='16'/>",
                                  -1, nullptr));
  ASSERT_TRUE(app.backend.create(std::move(spec), folder));
  ASSERT_TRUE(pump_until([&] { return app.backend.registered_with_watcher(); }));
  EXPECT_EQ(watcher->string_property("IconName"), "");
  EXPECT_EQ(watcher->string_property("IconThemePath"), "");
  GVariant* pixmaps = watcher->property("IconPixmap");
  ASSERT_NE(pixmaps, nullptr);
  EXPECT_GT(g_variant_n_children(pixmaps), 0u);
  g_variant_unref(pixmaps);
}

// MATE's notification area draws any label the item offers, an empty one too, in place of
// its icon: there the item offers none, and the running time is in the tooltip's title.
TEST_F(TrayOverDbus, OnMateTheItemOffersNoLabel) {
  const char* before = std::getenv("XDG_CURRENT_DESKTOP");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("XDG_CURRENT_DESKTOP", "MATE", 1);
  create_and_register();
  if (saved) {
    setenv("XDG_CURRENT_DESKTOP", saved->c_str(), 1);
  } else {
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  EXPECT_EQ(watcher->property("XAyatanaLabel"), nullptr);
  const int signals = watcher->tooltip_signals();
  ASSERT_TRUE(app.set_tray_title("hourglade-tray", " 0:05"));
  EXPECT_TRUE(pump_until([&] { return watcher->tooltip_signals() > signals; }));
  EXPECT_EQ(tooltip_part(*watcher, 2), "Hourglade 0:05");
  EXPECT_TRUE(watcher->labels().empty());
  EXPECT_EQ(watcher->property("XAyatanaLabel"), nullptr);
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

TEST_F(TrayOverDbus, MenuHasItsEntriesAllEnabledWithTheSwitchesAsCheckItems) {
  create_and_register();
  const auto entries = testing::menu_layout(*watcher);
  ASSERT_EQ(entries.size(), 7u);
  EXPECT_EQ(entries[0].label, "Open Hourglade");
  EXPECT_EQ(entries[1].label, "Stop timer");
  EXPECT_EQ(entries[2].type, "separator");
  EXPECT_EQ(entries[3].label, "Start at login");
  EXPECT_EQ(entries[4].label, "Remind me to track");
  EXPECT_EQ(entries[5].type, "separator");
  EXPECT_EQ(entries[6].label, "Quit Hourglade");
  for (const auto& entry : entries) EXPECT_TRUE(entry.enabled) << entry.label;
  for (int i : {3, 4}) {
    EXPECT_EQ(entries[i].toggle_type, "checkmark") << entries[i].label;
    EXPECT_EQ(entries[i].toggle_state, 0) << entries[i].label << ": off by default";
  }
  EXPECT_EQ(entries[0].toggle_type, "");

  // The panel sees a switch ticked once the app ticks it.
  ASSERT_TRUE(app.set_tray_item_checked("hourglade-tray", "remind-to-track", true));
  EXPECT_TRUE(pump_until([&] { return testing::menu_layout(*watcher)[4].toggle_state == 1; }));
  EXPECT_EQ(testing::menu_layout(*watcher)[3].toggle_state, 0);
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
  EXPECT_TRUE(app.set_tray_note("hourglade-tray", "Idle detection is unavailable"));
  EXPECT_TRUE(pump_until([&] {
    return app.backend.status_icon_tooltip() == "Hourglade 0:01\nIdle detection is unavailable";
  }));
  EXPECT_TRUE(app.set_tray_note("hourglade-tray", std::nullopt));
  EXPECT_TRUE(app.set_tray_title("hourglade-tray", std::nullopt));
  EXPECT_TRUE(pump_until([&] { return app.backend.status_icon_tooltip() == "Hourglade"; }));
  // Nothing embeds the legacy icon here (no tray manager runs), so no panel shows it.
  EXPECT_FALSE(app.tray_shown("hourglade-tray"));
  EXPECT_TRUE(app.set_tray_title("hourglade-tray", " 0:01"));

  FakeWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return app.backend.registered_with_watcher(); }));
  ASSERT_EQ(watcher.items().size(), 1u);
  EXPECT_EQ(watcher.string_property("XAyatanaLabel"), " 0:01");
  EXPECT_EQ(app.backend.status_icon_tooltip(), std::nullopt);
  EXPECT_TRUE(pump_until([&] { return app.tray_shown("hourglade-tray"); }));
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
