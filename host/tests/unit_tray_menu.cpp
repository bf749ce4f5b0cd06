// The tray's title format, its description and its handlers, against the fake shell.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "fake_shell.h"
#include "runtime/session.h"
#include "tray.h"

namespace hourglade {
namespace {

// Tests the tray at three points: tray_title as a plain function of two millisecond times, the
// description that create_tray hands to the shell, and the handlers in that description, called
// directly as a panel would. The fake shell records titles, window calls, emitted events and exit
// requests, and the tests compare those records. The handlers exist only once create_tray has run,
// so it comes first wherever one is called.
constexpr std::int64_t kMinute = 60'000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kNow = 1'765'800'000'000;  // a December 2025 instant
// Together with kMin this gives the widest possible span, whose difference does not fit in a
// signed 64-bit integer.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

struct TitleCase {
  const char* name;
  // None means that no timer runs; zero is a valid start, the epoch itself.
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> now;
  // None means no title at all, which is not the same as " 0:00" for a timer that has just
  // started.
  std::optional<std::string> title;
};

class TrayTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TrayTitle, ShowsHoursAndTwoDigitMinutesAfterASpace) {
  EXPECT_EQ(tray_title(GetParam().start, GetParam().now), GetParam().title);
}

// Minutes are cut, not rounded: 59,999 ms still shows " 0:00". A start after now counts as zero
// elapsed time. The widest span is 2^64 - 1 ms, or 307,445,734,561,825 whole minutes, which is
// 5,124,095,576,030 hours and 25 minutes; a signed subtraction would overflow here.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayTitle,
    ::testing::Values(
        TitleCase{"no_timer", std::nullopt, kNow, std::nullopt},
        TitleCase{"clock_before_epoch", kNow, std::nullopt, std::nullopt},
        TitleCase{"just_started", kNow, kNow, " 0:00"},
        TitleCase{"five_minutes", kNow - 5 * kMinute, kNow, " 0:05"},
        TitleCase{"just_under_a_minute", kNow - kMinute + 1, kNow, " 0:00"},
        TitleCase{"fifty_nine_fifty_nine", kNow - 59 * kMinute - 59'000, kNow, " 0:59"},
        TitleCase{"one_hour", kNow - kHour, kNow, " 1:00"},
        TitleCase{"twelve_and_a_half_hours", kNow - 12 * kHour - 30 * kMinute, kNow, " 12:30"},
        TitleCase{"ninety_nine_fifty_nine", kNow - 99 * kHour - 59 * kMinute, kNow, " 99:59"},
        TitleCase{"hundred_hours", kNow - 100 * kHour, kNow, " 100:00"},
        TitleCase{"hundred_five_hours", kNow - 105 * kHour, kNow, " 105:00"},
        TitleCase{"start_in_the_future", kNow + 3 * kMinute, kNow, " 0:00"},
        TitleCase{"start_at_epoch", 0, 90 * kMinute, " 1:30"},
        TitleCase{"start_before_epoch", -kHour, 0, " 1:00"},
        TitleCase{"widest_span", kMin, kMax, " 5124095576030:25"},
        TitleCase{"furthest_future", kMax, 0, " 0:00"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(TrayTitle, FollowsTheSystemClockAndNeedsTheTray) {
  testing::FakeShell app;
  // Zero is a valid start time, so it is the missing tray that keeps the title from being set.
  update_tray_elapsed(app, 0);
  EXPECT_TRUE(app.tray_titles.empty()) << "no tray, nothing set";
  ASSERT_TRUE(create_tray(app));
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The extra ten seconds put the elapsed time inside the minute: update_tray_elapsed reads the
  // clock a little later, and " 2:03" holds for up to 50 seconds more.
  update_tray_elapsed(app, now - 2 * kHour - 3 * kMinute - 10'000);
  update_tray_elapsed(app, std::nullopt);
  ASSERT_EQ(app.tray_titles.size(), 2u);
  EXPECT_EQ(app.tray_titles[0], " 2:03");
  // Clearing the title is recorded as a call of its own, with no value.
  EXPECT_EQ(app.tray_titles[1], std::nullopt);
}

// Joins four bytes with the most significant first, the order PNG uses. The first three are
// widened before the shift, since a high byte shifted by 24 as a plain int could reach the sign
// bit.
std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

TEST(CreateTray, DescribesTheIconAndMenu) {
  testing::FakeShell app;
  ASSERT_TRUE(create_tray(app));
  const TrayIconSpec& spec = app.tray;
  EXPECT_EQ(spec.id, "hourglade-tray");
  EXPECT_EQ(spec.tooltip, "Hourglade");
  EXPECT_TRUE(spec.template_image);
  EXPECT_FALSE(spec.menu_on_left_click);
  // Fatal on a mismatch, because the loop below indexes the menu by the positions of the expected
  // list.
  ASSERT_EQ(spec.menu.size(), 7u);
  // The blank pairs at 2 and 5 are the separators, and 3 and 4 are the check items; the loop
  // relies on these positions.
  const std::vector<std::pair<std::string, std::string>> items{
      {"show", "Open Hourglade"},
      {"stop", "Stop timer"},
      {"", ""},
      {"start-at-login", "Start at login"},
      {"remind-to-track", "Remind me to track"},
      {"", ""},
      {"quit", "Quit Hourglade"}};
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(spec.menu[i].id, items[i].first) << i;
    EXPECT_EQ(spec.menu[i].text, items[i].second) << i;
    EXPECT_TRUE(spec.menu[i].enabled) << i;
    EXPECT_EQ(spec.menu[i].separator, i == 2 || i == 5) << i;
    EXPECT_EQ(spec.menu[i].check, i == 3 || i == 4) << i;
    EXPECT_FALSE(spec.menu[i].checked) << i << ": off until the user turns it on";
  }
  EXPECT_TRUE(spec.on_menu_event);
  EXPECT_TRUE(spec.on_click);
  EXPECT_TRUE(app.tray_titles.empty()) << "no title at start";
}

TEST(CreateTray, EmbedsA44PixelRgbaPngWithoutInterlace) {
  const auto& png = kTrayTemplatePng;
  // The signature takes 8 bytes and the whole IHDR chunk 25 (length 4, type 4, data 13, checksum
  // 4), so the fixed offsets below stay inside the array.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(std::memcmp(png.data(), "\x89PNG\r\n\x1a\n", 8), 0);
  // Offset 12 skips the signature and the chunk's 4-byte length; the header's data then starts at
  // 16.
  EXPECT_EQ(std::memcmp(png.data() + 12, "IHDR", 4), 0);
  EXPECT_EQ(big_endian(png.data() + 16), 44u);  // width
  EXPECT_EQ(big_endian(png.data() + 20), 44u);  // height
  EXPECT_EQ(png[24], 8);   // bits per channel
  EXPECT_EQ(png[25], 6);   // colour type: RGBA
  EXPECT_EQ(png[28], 0);   // no interlace
}

TEST(CreateTray, PassesAShellFailureOn) {
  struct RefusingShell : testing::FakeShell {
    Status create_tray(TrayIconSpec) override {
      return std::unexpected(Error("no tray for you"));
    }
  } app;
  // Compared with the whole error, so the shell's message has to arrive unchanged.
  EXPECT_EQ(hourglade::create_tray(app), std::unexpected(Error("no tray for you")));
}

using Click = TrayClickEvent;
using Kind = TrayClickEvent::Kind;

struct ClickCase {
  const char* name;
  Click event;
  bool shows;
};

class TrayClick : public ::testing::TestWithParam<ClickCase> {};

TEST_P(TrayClick, OnlyALeftButtonReleaseShowsTheWindow) {
  testing::FakeShell app;
  ASSERT_TRUE(create_tray(app));
  app.tray.on_click(GetParam().event);
  const std::vector<std::string> shown{"unminimize", "show", "focus"};
  // The window has to be unminimized, shown and focused in this order; a case that does not show
  // it allows no window call at all.
  EXPECT_EQ(app.window_calls(), GetParam().shows ? shown : std::vector<std::string>{});
  EXPECT_TRUE(app.exit_requests.empty());
}

// The last four cases carry the left button and the released state, so only the event's kind can
// rule them out.
INSTANTIATE_TEST_SUITE_P(
    Table, TrayClick,
    ::testing::Values(
        ClickCase{"left_up", Click{Kind::click, MouseButton::left, ButtonState::up}, true},
        ClickCase{"left_down", Click{Kind::click, MouseButton::left, ButtonState::down}, false},
        ClickCase{"right_up", Click{Kind::click, MouseButton::right, ButtonState::up}, false},
        ClickCase{"middle_up", Click{Kind::click, MouseButton::middle, ButtonState::up}, false},
        ClickCase{"double_left",
                  Click{Kind::double_click, MouseButton::left, ButtonState::up}, false},
        ClickCase{"enter", Click{Kind::enter, MouseButton::left, ButtonState::up}, false},
        ClickCase{"move", Click{Kind::move, MouseButton::left, ButtonState::up}, false},
        ClickCase{"leave", Click{Kind::leave, MouseButton::left, ButtonState::up}, false}),
    [](const auto& p) { return std::string(p.param.name); });

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    // Managed before the tray is created, so the state is in place by the time a test calls a menu
    // handler.
    app.manage(state);
    ASSERT_TRUE(create_tray(app));
  }
  testing::FakeShell app;
  std::shared_ptr<RuntimeState> state = std::make_shared<RuntimeState>();
};

TEST_F(TrayMenu, OpenShowsTheWindow) {
  app.tray.on_menu_event("show");
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  app.window_exists = false;
  app.tray.on_menu_event("show");
  // With the window gone the handler adds no calls; the three are those of the first "show".
  EXPECT_EQ(app.window_calls().size(), 3u);
}

TEST_F(TrayMenu, QuitRequestsExitWithStatusZero) {
  app.tray.on_menu_event("quit");
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  EXPECT_TRUE(app.window_calls().empty());
}

TEST_F(TrayMenu, StopWithNothingGuardedSendsAndChangesNothing) {
  app.tray.on_menu_event("stop");
  // Lets work the handler may have started finish first; otherwise the empty records below could
  // simply have been read too early.
  app.join_tasks();
  EXPECT_TRUE(app.emitted.empty());
  EXPECT_TRUE(app.exit_requests.empty());
  EXPECT_TRUE(app.window_calls().empty());
  EXPECT_TRUE(app.tray_titles.empty());
}

// The shortcut's "toggle" is an action of the app, not an item of the menu; the page owns the
// card, so it is handed to the page, or shows the window where the page does not listen.
TEST_F(TrayMenu, ToggleGoesToThePageOrShowsTheWindow) {
  EXPECT_EQ(app.tray.actions, (std::vector<std::string>{"toggle", "start-timer", "focus-work"}));
  for (const MenuItem& item : app.tray.menu) EXPECT_NE(item.id, "toggle");

  app.tray.on_menu_event("toggle");
  ASSERT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.emitted[0].event, "timer-request");
  EXPECT_EQ(app.emitted[0].payload.dump(), R"({"action":"toggle"})");
  EXPECT_TRUE(app.window_calls().empty());

  app.page_listening = false;
  app.tray.on_menu_event("toggle");
  // Still the one event from before: a page that does not listen gets nothing, and the window is
  // shown instead.
  EXPECT_EQ(app.emitted.size(), 1u);
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));
}

// A start at login leaves the window hidden where a panel shows the icon, and shows it where
// none does by the end of the wait; the app's end cuts the wait short with nothing shown.
TEST_F(TrayMenu, AtLoginTheWindowShowsOnlyWhereNoPanelShowsTheIcon) {
  // An empty stop token can never ask for a stop, so only the panel or the 300 ms limit ends this
  // wait.
  show_main_window_unless_tray_shows(app, {}, std::chrono::milliseconds(300));
  EXPECT_TRUE(app.window_calls().empty());

  app.tray_on_panel = false;
  show_main_window_unless_tray_shows(app, {}, std::chrono::milliseconds(300));
  EXPECT_EQ(app.window_calls(), (std::vector<std::string>{"unminimize", "show", "focus"}));

  std::stop_source ending;
  // Stopped before the call, so the one-hour wait has to end at once. No panel shows the icon at
  // this point either, so the count staying at 3 proves that the stop outranks showing the window.
  ending.request_stop();
  show_main_window_unless_tray_shows(app, ending.get_token(), std::chrono::hours(1));
  EXPECT_EQ(app.window_calls().size(), 3u);
}

TEST_F(TrayMenu, OtherIdsAreIgnored) {
  // Near misses of real ids: other case, a trailing space or newline, the tray's own id, and the
  // empty id that the separators carry. Ids have to match exactly.
  for (std::string_view id : {"", "Show", "quit ", "open", "stop\n", "hourglade-tray", "Toggle"}) {
    app.tray.on_menu_event(id);
  }
  app.join_tasks();
  EXPECT_TRUE(app.window_calls().empty());
  EXPECT_TRUE(app.exit_requests.empty());
  EXPECT_TRUE(app.emitted.empty());
}

}  // namespace
}  // namespace hourglade
