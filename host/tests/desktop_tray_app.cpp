// The real `hourglade` binary's tray as a panel sees it: a fake StatusNotifierWatcher in this
// process registers the app's item, reads it and uses its menu. Also the ways back to the
// window and out of the app that a desktop offers besides the tray: a second launch with its
// activation token, the launcher's desktop actions, and closing where no tray is shown.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// Waits for a launched process to end; its exit status, or none within the limit.
std::optional<int> wait_process(pid_t pid, std::chrono::milliseconds limit) {
  std::optional<int> status;
  pump_until(
      [&] {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid) {
          status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        return status.has_value();
      },
      limit);
  if (!status) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  return status;
}

class AppTray : public ::testing::Test {
 protected:
  void SetUp() override {
    pid_ = testing::launch_app();
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(pump_until([&] { return !watcher_.items().empty(); }, 20s))
        << "the app's tray item did not register";
    ASSERT_TRUE(pump_until([&] { return testing::menu_layout(watcher_).size() == 7; }));
    // The app learns that a host shows its item from the answer to this question; closing
    // hides the window only from then on. Start-up also shows the window again 250 ms after
    // setup, which would undo a close made before it.
    ASSERT_TRUE(pump_until([&] { return watcher_.host_queries() > 0; }));
    pump_until([] { return false; }, 500ms);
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
  // Closes until the window stays hidden. Start-up shows the window a second time a moment
  // after setup, and the app hides on close only once it has heard that a host shows its
  // item; on a loaded machine either can come after the first close.
  bool close_until_hidden(testing::XScreen& x, Window window) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      x.request_close(window);
      if (!pump_until([&] { return !x.viewable(window); }, 1s)) continue;
      pump_until([] { return false; }, 400ms);
      if (!x.viewable(window)) return true;
    }
    return false;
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
            (std::vector<std::string>{"Open Hourglade", "Stop timer", "-", "Start at login",
                                      "Remind me to track", "-", "Quit Hourglade"}));
  // The window opens at start; closing it hides it, and a left click on the icon brings it back.
  testing::XScreen x;
  ASSERT_TRUE(x.ok());
  std::optional<Window> window;
  ASSERT_TRUE(pump_until([&] { return (window = x.app_window(pid_)) && x.viewable(*window); }));
  ASSERT_TRUE(close_until_hidden(x, *window)) << "closing hides it";
  EXPECT_TRUE(watcher_.item_method("Activate"));
  EXPECT_TRUE(pump_until([&] { return x.viewable(*window); })) << "a left click shows it";
  EXPECT_TRUE(testing::click_menu_item(watcher_, menu_id("Open Hourglade")));
  EXPECT_TRUE(testing::click_menu_item(watcher_, menu_id("Stop timer")));
  EXPECT_FALSE(wait_exit(500ms)) << "neither the window nor the stop ends the app";
  EXPECT_TRUE(x.viewable(*window));
}

// On Wayland the window may come forward only with the token of the user's action; GTK passes
// it to the compositor from the window's startup id, which on X11 is the window's
// _NET_STARTUP_ID. Every way a token arrives must reach the window when it is presented.
TEST_F(AppTray, ActivationTokensReachTheWindowWhenItIsPresented) {
  testing::XScreen x;
  ASSERT_TRUE(x.ok());
  std::optional<Window> window;
  ASSERT_TRUE(pump_until([&] { return (window = x.app_window(pid_)) && x.viewable(*window); }));
  struct Launch {
    const char* variable;  // what the launcher set in the second launch's environment
    const char* token;
  };
  const Launch launches[] = {{"DESKTOP_STARTUP_ID", "second-launch-startup-id"},
                             {"XDG_ACTIVATION_TOKEN", "second-launch-activation-token"}};
  for (const Launch& launch : launches) {
    SCOPED_TRACE(launch.variable);
    const pid_t second = testing::launch_app({}, {std::string(launch.variable) + "=" + launch.token});
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_process(second, 20s), 0) << "the second launch hands over and ends";
    EXPECT_TRUE(pump_until([&] { return x.text_property(*window, "_NET_STARTUP_ID") == launch.token; }))
        << "startup id: " << x.text_property(*window, "_NET_STARTUP_ID").value_or("(none)");
  }
  // The panel hands its token just before the click.
  ASSERT_TRUE(close_until_hidden(x, *window));
  ASSERT_TRUE(watcher_.provide_token("panel-click-token"));
  ASSERT_TRUE(watcher_.item_method("Activate"));
  EXPECT_TRUE(pump_until([&] {
    return x.viewable(*window) && x.text_property(*window, "_NET_STARTUP_ID") == "panel-click-token";
  }));
  // A click with no token brings the window back as before.
  ASSERT_TRUE(close_until_hidden(x, *window));
  ASSERT_TRUE(watcher_.item_method("Activate"));
  EXPECT_TRUE(pump_until([&] { return x.viewable(*window); }));
}

// On X11 the window manager gives the window the focus only when it is presented with a time
// later than the user's last input elsewhere (marco, muffin and xfwm4 refuse it otherwise and
// flag the window instead). "Open" in the panel's menu presents it with the time of the click
// the menu reports; Activate tells no time, so the window comes with the server's time as the
// call arrives. A window manager of the test's own announces _NET_ACTIVE_WINDOW and reads the
// requests.
TEST(AppPresent, WithTheTimeOfTheClickOrTheServersTimeOfTheRequest) {
  testing::XScreen x;
  ASSERT_TRUE(x.ok());
  x.announce_window_activation();
  x.watch_window_manager_requests();
  struct Forget {
    testing::XScreen& x;
    ~Forget() { x.forget_window_manager(); }
  } forget{x};
  FakeWatcher watcher;
  const pid_t pid = testing::launch_app();
  ASSERT_GT(pid, 0);
  struct End {
    pid_t pid;
    ~End() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } end{pid};
  ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }, 20s));
  ASSERT_TRUE(pump_until([&] { return testing::menu_layout(watcher).size() == 7; }));
  std::optional<Window> window;
  ASSERT_TRUE(pump_until([&] { return (window = x.app_window(pid)) && x.viewable(*window); }));
  pump_until([] { return false; }, 500ms);  // start-up's second present, 250 ms after setup
  const std::size_t before = x.activation_times(*window).size();

  int open = -1;
  for (const auto& entry : testing::menu_layout(watcher)) {
    if (entry.label == "Open Hourglade") open = entry.id;
  }
  constexpr guint32 kClickTime = 123456;
  ASSERT_TRUE(testing::click_menu_item(watcher, open, kClickTime));
  ASSERT_TRUE(pump_until([&] { return x.activation_times(*window).size() > before; }));
  EXPECT_EQ(x.activation_times(*window).back(), kClickTime);

  const long asked = x.server_time();
  const std::size_t opened = x.activation_times(*window).size();
  ASSERT_TRUE(watcher.item_method("Activate"));
  ASSERT_TRUE(pump_until([&] { return x.activation_times(*window).size() > opened; }));
  EXPECT_GE(x.activation_times(*window).back(), asked) << "the request came with an older time";
}

// The launcher's "Stop timer" and the desktop's own show and quit reach the running app as its
// application actions; the process that carried them ends at once.
TEST_F(AppTray, DesktopActionsReachTheRunningApp) {
  testing::XScreen x;
  ASSERT_TRUE(x.ok());
  std::optional<Window> window;
  ASSERT_TRUE(pump_until([&] { return (window = x.app_window(pid_)) && x.viewable(*window); }));
  ASSERT_TRUE(close_until_hidden(x, *window));

  const pid_t show = testing::launch_app({"--action=show"});
  EXPECT_EQ(wait_process(show, 20s), 0);
  EXPECT_TRUE(pump_until([&] { return x.viewable(*window); })) << "app.show shows the window";

  const pid_t stop = testing::launch_app({"--action=stop"});
  EXPECT_EQ(wait_process(stop, 20s), 0);
  EXPECT_FALSE(wait_exit(500ms)) << "app.stop with nothing guarded sends nothing and ends nothing";

  const pid_t quit = testing::launch_app({"--action=quit"});
  EXPECT_EQ(wait_process(quit, 20s), 0);
  EXPECT_EQ(wait_exit(6s), 0) << "app.quit ends the app through the stop on quit";
}

// The panel's host leaves while its watcher stays (the panel crashed, GNOME's extension was
// turned off): nothing would lead back to a hidden window, so closing minimises until a host
// shows the tray again.
TEST_F(AppTray, CloseMinimisesOnceTheTrayHostHasGone) {
  testing::XScreen x;
  ASSERT_TRUE(x.ok());
  x.watch_window_manager_requests();
  std::optional<Window> window;
  ASSERT_TRUE(pump_until([&] { return (window = x.app_window(pid_)) && x.viewable(*window); }));
  const int queries = watcher_.host_queries();
  watcher_.remove_host();
  EXPECT_TRUE(pump_until([&] { return watcher_.host_queries() > queries; }))
      << "the app asks whether another host remains";
  pump_until([] { return false; }, 300ms);
  x.request_close(*window);
  EXPECT_TRUE(pump_until([&] { return x.iconify_requested(*window); }))
      << "closing asks the window manager to minimise the window";
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(x.viewable(*window)) << "the window is not withdrawn";

  watcher_.add_host();
  EXPECT_TRUE(close_until_hidden(x, *window)) << "with a host again, closing hides";
}

TEST_F(AppTray, QuitFromTheMenuEndsTheAppWithStatusZero) {
  ASSERT_TRUE(testing::click_menu_item(watcher_, menu_id("Quit Hourglade")));
  EXPECT_EQ(wait_exit(6s), 0) << "nothing is guarded, so the quit ends at once";
}

// With no tray host (stock GNOME) a hidden window could not be found again: closing minimises
// it, so it stays in the dash, the task list and the switcher. Once a host shows the tray,
// closing hides again.
TEST(AppWithoutTrayHost, CloseMinimisesUntilAHostShowsTheTray) {
  const pid_t pid = testing::launch_app();
  ASSERT_GT(pid, 0);
  testing::XScreen x;
  ASSERT_TRUE(x.ok());
  x.watch_window_manager_requests();
  std::optional<Window> window;
  ASSERT_TRUE(pump_until([&] { return (window = x.app_window(pid)) && x.viewable(*window); }, 20s));
  x.request_close(*window);
  EXPECT_TRUE(pump_until([&] { return x.iconify_requested(*window); }))
      << "closing asks the window manager to minimise the window";
  pump_until([] { return false; }, 300ms);
  EXPECT_TRUE(x.viewable(*window)) << "the window is not withdrawn";

  FakeWatcher watcher;
  ASSERT_TRUE(pump_until([&] { return !watcher.items().empty(); }, 20s));
  // The app asks whether a host shows its item, and hides on close once it knows.
  ASSERT_TRUE(pump_until([&] { return watcher.host_queries() > 0; }));
  pump_until([] { return false; }, 200ms);
  x.request_close(*window);
  EXPECT_TRUE(pump_until([&] { return !x.viewable(*window); })) << "with a tray, closing hides";

  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace hourglade
