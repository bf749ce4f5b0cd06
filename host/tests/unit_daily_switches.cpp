// The two switches as the tray menu and the page change them: the files they write, the check
// items that follow, and an autostart entry changed behind the app's back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "commands.h"
#include "daily_switches.h"
#include "fake_shell.h"
#include "platform/autostart_entry.h"
#include "tray.h"

namespace hourglade {
namespace {

namespace fs = std::filesystem;

class Switches : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "hourglade-switches-XXXXXX").string();
    root = mkdtemp(pattern.data());
    paths = {(root / "hourglade" / "settings.ini").string(),
             (root / "autostart" / "com.hourglade.desktop.desktop").string(),
             "/usr/bin/hourglade"};
    app.manage(std::make_shared<DailySwitches>(paths));
    ASSERT_TRUE(create_tray(app));
  }
  void TearDown() override { fs::remove_all(root); }
  bool ticked(std::string_view id) {
    for (const MenuItem& item : app.tray.menu) {
      if (item.id == id) return item.checked;
    }
    ADD_FAILURE() << "no item " << id;
    return false;
  }
  nlohmann::json call(std::string_view command, const nlohmann::json& args = nlohmann::json::object()) {
    auto answer = dispatch_command(app, command, args);
    EXPECT_TRUE(answer.has_value()) << command;
    if (!answer || !*answer) return {{"error", answer ? answer->error() : "none"}};
    return **answer;
  }
  fs::path root;
  SwitchPaths paths;
  testing::FakeShell app;
};

TEST_F(Switches, TrayItemsTurnEachSwitchOnAndOffWithItsFile) {
  app.tray.on_menu_event("start-at-login");
  EXPECT_TRUE(fs::exists(paths.autostart));
  EXPECT_TRUE(ticked("start-at-login"));
  EXPECT_FALSE(ticked("remind-to-track"));
  app.tray.on_menu_event("remind-to-track");
  EXPECT_TRUE(ticked("remind-to-track"));
  EXPECT_EQ(read_settings(paths.settings).settings,
            (DailySettings{.start_at_login = true, .remind_to_track = true}));
  EXPECT_TRUE(app.state<DailySwitches>()->remind_to_track());

  app.tray.on_menu_event("start-at-login");
  EXPECT_FALSE(fs::exists(paths.autostart));
  EXPECT_FALSE(ticked("start-at-login"));
  EXPECT_TRUE(ticked("remind-to-track"));
}

// The desktop's startup settings removed or turned off the entry: the switch shows it the next
// time the menu or the page's menu opens.
TEST_F(Switches, AnEntryChangedElsewhereShowsWhenTheMenuOpens) {
  ASSERT_TRUE(enable_autostart(paths.autostart, paths.executable));
  app.tray.on_menu_shown();
  EXPECT_TRUE(ticked("start-at-login"));

  std::ofstream(paths.autostart, std::ios::app) << "Hidden=true\n";
  app.tray.on_menu_shown();
  EXPECT_FALSE(ticked("start-at-login"));
  EXPECT_EQ(call("get_daily_switches"),
            (nlohmann::json{{"remindToTrack", false}, {"startAtLogin", false}}));
  EXPECT_FALSE(read_settings(paths.settings).settings.start_at_login) << "the file follows";

  // Turning it on writes a fresh entry over the one turned off.
  EXPECT_EQ(call("set_daily_switch", {{"id", "start-at-login"}, {"on", true}}),
            (nlohmann::json{{"remindToTrack", false}, {"startAtLogin", true}}));
  EXPECT_TRUE(autostart_enabled(paths.autostart));
  EXPECT_TRUE(ticked("start-at-login"));
}

TEST_F(Switches, ThePageSetsAndReadsThemAndTheTrayFollows) {
  EXPECT_EQ(call("set_daily_switch", {{"id", "remind-to-track"}, {"on", true}}),
            (nlohmann::json{{"remindToTrack", true}, {"startAtLogin", false}}));
  EXPECT_TRUE(ticked("remind-to-track"));
  EXPECT_EQ(call("get_daily_switches"),
            (nlohmann::json{{"remindToTrack", true}, {"startAtLogin", false}}));
}

TEST_F(Switches, BadCallsAndUnwritableFilesLeaveTheSwitchesAsTheyWere) {
  const auto error_of = [&](const nlohmann::json& args) {
    auto answer = dispatch_command(app, "set_daily_switch", args);
    return answer && !*answer ? answer->error() : std::string("no error");
  };
  EXPECT_EQ(error_of({{"id", "dark-mode"}, {"on", true}}), "Unknown setting: dark-mode");
  EXPECT_NE(error_of({{"id", "remind-to-track"}}).find("`on`"), std::string::npos);
  EXPECT_NE(error_of({{"id", "remind-to-track"}, {"on", "yes"}}).find("`on`"), std::string::npos);

  // The autostart folder is taken by a plain file: the entry cannot be written.
  std::ofstream((root / "autostart").string()) << "x";
  EXPECT_NE(error_of({{"id", "start-at-login"}, {"on", true}}), "no error");
  app.tray.on_menu_event("start-at-login");
  EXPECT_FALSE(ticked("start-at-login"));
  EXPECT_FALSE(read_settings(paths.settings).settings.start_at_login);
}

}  // namespace
}  // namespace hourglade
