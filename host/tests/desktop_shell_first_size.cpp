// The real app's first window size on screens of several sizes: each case runs its own Xvfb
// screen, and where a panel takes part of it the test announces the work area as a window
// manager would. The window (page and header bar) must fit the work area: the page keeps its
// minimum of 380 x 620 where that fits, and gives way where it does not (a short screen, or a
// full HD screen at 2x scale), so that the page's buttons stay on screen.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <optional>
#include <string>

#include "app_process.h"
#include "fake_status_watcher.h"
#include "private_x_server.h"
#include "x_screen.h"

namespace hourglade {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;

struct ScreenCase {
  const char* name;
  int width;
  int height;
  int panel;  // pixels at the bottom taken by a panel; 0 for no window manager at all
  int min_window_height;
  int max_window_height;
  int scale = 1;  // GDK_SCALE; sizes above are in the screen's own pixels
};

class FirstWindowSize : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(FirstWindowSize, FitsTheWorkAreaButNotBelowTheMinimum) {
  const ScreenCase& screen = GetParam();
  testing::PrivateXServer server(screen.width, screen.height);
  ASSERT_FALSE(server.display().empty()) << "Xvfb did not start";
  testing::XScreen x(server.display().c_str());
  ASSERT_TRUE(x.ok());
  if (screen.panel > 0) x.announce_work_area(0, 0, screen.width, screen.height - screen.panel);

  const pid_t pid = testing::launch_app(
      {}, {"DISPLAY=" + server.display(), "GDK_SCALE=" + std::to_string(screen.scale)});
  ASSERT_GT(pid, 0);
  std::optional<Window> window;
  std::optional<std::pair<int, int>> size;
  ASSERT_TRUE(x.poll([&] { return (window = x.app_window(pid)) && x.viewable(*window); }));
  // The size settles once the window is mapped.
  std::this_thread::sleep_for(300ms);
  size = x.size(*window);
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(size);
  const auto [width, height] = *size;
  EXPECT_GE(width, 430 * screen.scale);
  EXPECT_LE(width, 440 * screen.scale) << "the width is not changed";
  EXPECT_GE(height, screen.min_window_height);
  EXPECT_LE(height, screen.max_window_height);
}

INSTANTIATE_TEST_SUITE_P(
    Screens, FirstWindowSize,
    ::testing::Values(
        // Room to spare: the page's 720 plus the header bar.
        ScreenCase{"large", 1440, 900, 0, 720 + 30, 900},
        // 800 px with a 44 px panel: 720 plus the header bar would reach under the panel.
        ScreenCase{"panel_on_800", 1280, 800, 44, 620 + 30, 756},
        // Too short for the minimum: the minimum gives way and the window fits the screen.
        ScreenCase{"short_600", 1024, 600, 0, 500, 600},
        // 1920 x 1080 at 2x with a 48 px panel: 960 x 516 logical pixels for a window whose
        // minimum asks 620 plus its header bar.
        ScreenCase{"full_hd_at_2x", 1920, 1080, 48, 900, 1080 - 48, 2}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace hourglade
