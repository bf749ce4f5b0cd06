// The real `hourglade` binary's tray as a panel sees it: a fake StatusNotifierWatcher in this
// process registers the app's item, reads it and uses its menu.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app_process.h"
#include "fake_status_watcher.h"

// Last: Xlib's macros would clash with the names above.
#include <X11/Xlib.h>
#undef None
#undef Status
#undef Bool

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
  // What the X server says of the window titled "Hourglade" (from outside, as a user sees it).
  static std::string window_info() {
    FILE* out = popen("xwininfo -name Hourglade 2>/dev/null", "r");
    if (out == nullptr) return {};
    std::string text;
    char buffer[512];
    while (fgets(buffer, sizeof buffer, out) != nullptr) text += buffer;
    pclose(out);
    return text;
  }
  static bool window_viewable() {
    return window_info().find("Map State: IsViewable") != std::string::npos;
  }
  // Asks the window to close as a window manager's close button does (WM_DELETE_WINDOW).
  static bool close_window() {
    const std::string info = window_info();
    const auto at = info.find("Window id: ");
    if (at == std::string::npos) return false;
    const Window window = std::stoul(info.substr(at + 11), nullptr, 16);
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const bool sent = XSendEvent(display, window, False, NoEventMask, &event) != 0;
    XCloseDisplay(display);
    return sent;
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
  ASSERT_TRUE(pump_until([&] { return window_viewable(); }, 10s));
  ASSERT_TRUE(close_window());
  ASSERT_TRUE(pump_until([&] { return !window_viewable(); }, 10s)) << "closing hides it";
  EXPECT_TRUE(watcher_.item_method("Activate"));
  EXPECT_TRUE(pump_until([&] { return window_viewable(); }, 10s)) << "a left click shows it";
  EXPECT_TRUE(testing::click_menu_item(watcher_, menu_id("Open Hourglade")));
  EXPECT_TRUE(testing::click_menu_item(watcher_, menu_id("Stop timer")));
  EXPECT_FALSE(wait_exit(500ms)) << "neither the window nor the stop ends the app";
  EXPECT_TRUE(window_viewable());
}

TEST_F(AppTray, QuitFromTheMenuEndsTheAppWithStatusZero) {
  ASSERT_TRUE(testing::click_menu_item(watcher_, menu_id("Quit Hourglade")));
  EXPECT_EQ(wait_exit(6s), 0) << "nothing is guarded, so the quit ends at once";
}

}  // namespace
}  // namespace hourglade
