// The real `hourglade` binary on the test session's X screen and bus: one instance, closing
// hides, a second launch brings the window back and ends, signals end the process with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_process.h"
#include "fake_status_watcher.h"
#include "x_screen.h"

namespace hourglade::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

pid_t launch(const std::vector<std::string>& args = {}) { return launch_app(args); }

// The exit status once the process ends within the limit; none if it is still running.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(20ms);
  }
  return std::nullopt;
}

bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }


class AppProcess : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0 && alive(pid_)) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Starts the app and waits for its visible window.
  Window start() {
    pid_ = launch();
    EXPECT_GT(pid_, 0);
    std::optional<Window> window;
    EXPECT_TRUE(x_.poll([&] {
      window = x_.app_window(pid_);
      return window && x_.viewable(*window);
    })) << "the window did not appear";
    return window.value_or(0);
  }
  XScreen x_;
  pid_t pid_ = -1;
};

// Closing hides where a panel shows the tray (here the fake watcher with its host, which has
// answered the app's questions before the window is closed).
TEST_F(AppProcess, ClosingHidesAndASecondLaunchBringsTheWindowBackAndEnds) {
  ASSERT_TRUE(x_.ok());
  FakeWatcher panel;
  const Window window = start();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(pump_until([&] { return panel.host_queries() > 0; }, 20s));
  pump_until([] { return false; }, 200ms);

  // Start-up shows the window a second time 250 ms after the first; a close that comes before
  // it is undone by it, so close until the window stays hidden (minimising would leave it
  // shown here, where no window manager runs).
  ASSERT_TRUE(x_.poll([&] {
    if (!x_.viewable(window)) return true;
    x_.request_close(window);
    std::this_thread::sleep_for(300ms);
    return !x_.viewable(window);
  })) << "close did not hide";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(alive(pid_)) << "closing the window ended the process";

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"com.hourglade.desktop://auth/callback?code=abc"}}) {
    const pid_t second = launch(args);
    ASSERT_GT(second, 0);
    EXPECT_EQ(wait_exit(second, 15s), std::optional<int>(0)) << "the second launch stayed";
    EXPECT_TRUE(x_.poll([&] { return x_.viewable(window); })) << "window not brought back";
    EXPECT_FALSE(x_.app_window(second).has_value());
    EXPECT_TRUE(alive(pid_));
    // The page brings the window forward once more when it takes a sign-in callback link, at a
    // moment of its own; closing again until the window stays hidden keeps that out of the way.
    ASSERT_TRUE(x_.poll([&] {
      if (!x_.viewable(window)) return true;
      x_.request_close(window);
      std::this_thread::sleep_for(300ms);
      return !x_.viewable(window);
    }));
  }
}

class AppSignal : public AppProcess, public ::testing::WithParamInterface<int> {};

TEST_P(AppSignal, EndsTheProcessWithStatusZeroWhenNothingIsGuarded) {
  ASSERT_TRUE(x_.ok());
  ASSERT_NE(start(), 0u);
  ASSERT_EQ(kill(pid_, GetParam()), 0);
  // Generous bound against a hang; the figure itself belongs to the benchmarks.
  EXPECT_EQ(wait_exit(pid_, 6s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(ExitRequests, AppSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) {
                           return std::string(param_info.param == SIGTERM ? "sigterm" : "sigint");
                         });

}  // namespace
}  // namespace hourglade::testing
