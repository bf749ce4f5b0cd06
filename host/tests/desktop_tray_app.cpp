// The real `hourglade` binary's tray as a panel sees it: a fake StatusNotifierWatcher in this
// process registers the app's item, reads it and uses its menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "app_process.h"
#include "fake_status_watcher.h"
#include "x_screen.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;
using testing::FakeWatcher;
using testing::pump_until;

class AppTray : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = testing::launch_app();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(pump_until([&] { return !watcher_.items().empty(); }, 20s))
        << "the app's tray item did not register";
    ASSERT_TRUE(pump_until([&] { return testing::menu_layout(watcher_).size() == 4; }));
  }
  void TearDown() override {
    if (pid_ > 0 && !exit_status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // The app's exit status once it ends within the limit (the bus keeps turning meanwhile).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    pump_until(
        [&] {
          int status = 0;
          if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          }
          return exit_status_.has_value();
        },
        limit);
    return exit_status_;
  }
  int menu_id(const std::string& label) {
    for (const auto& entry : testing::menu_layout(watcher_)) {
      if (entry.label == label) return entry.id;
    }
    return -1;
  }

  FakeWatcher watcher_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

TEST_F(AppTray, ShowsTheGlyphWithoutTextAndTheMenu) {
  EXPECT_EQ(watcher_.string_property("Id"), "hourglade-tray");
  EXPECT_EQ(watcher_.string_property("Title"), "Hourglade");
  EXPECT_EQ(watcher_.string_property("XAyatanaLabel"), "") << "no timer, no running time";
  EXPECT_EQ(watcher_.string_property("ItemIsMenu"), "false");
  std::vector<std::string> labels;
  for (const auto& entry : testing::menu_layout(watcher_)) {
    labels.push_back(entry.type == "separator" ? "-" : entry.label);
  }
  EXPECT_EQ(labels,
            (std::vector<std::string>{"Open Hourglade", "Stop timer", "-", "Quit Hourglade"}));
  // The window opens at start; closing it hides it, and a left click on the icon brings it back.
  testing::XScreen x;
  ASSERT_TRUE(x.ok());
  std::optional<Window> window;
  ASSERT_TRUE(pump_until([&] { return (window = x.app_window(pid_)) && x.viewable(*window); }));
  x.request_close(*window);
  ASSERT_TRUE(pump_until([&] { return !x.viewable(*window); })) << "closing hides it";
  EXPECT_TRUE(watcher_.item_method("Activate"));
  EXPECT_TRUE(pump_until([&] { return x.viewable(*window); })) << "a left click shows it";
  EXPECT_TRUE(testing::click_menu_item(watcher_, menu_id("Open Hourglade")));
  EXPECT_TRUE(testing::click_menu_item(watcher_, menu_id("Stop timer")));
  EXPECT_FALSE(wait_exit(500ms)) << "neither the window nor the stop ends the app";
  EXPECT_TRUE(x.viewable(*window));
}

TEST_F(AppTray, QuitFromTheMenuEndsTheAppWithStatusZero) {
  ASSERT_TRUE(testing::click_menu_item(watcher_, menu_id("Quit Hourglade")));
  EXPECT_EQ(wait_exit(6s), 0) << "nothing is guarded, so the quit ends at once";
}

}  // namespace
}  // namespace hourglade
