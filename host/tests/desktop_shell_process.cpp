// The real `hourglade` binary on the test session's X screen and bus: one instance, closing
// hides, a second launch brings the window back and ends, signals end the process with 0.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <cstring>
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

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port on loopback that nothing listens on right now: the kernel's pick for a bound socket.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool loopback_port_accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool accepted = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}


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

// WebKit's remote inspector, asked for through the environment, would let any local user drive
// the page over loopback with no login: the app never opens it.
TEST_F(AppProcess, KeepsWebKitsInspectorServersClosedWhenTheEnvironmentAsksForThem) {
  ASSERT_TRUE(x_.ok());
  const int http_port = free_loopback_port();
  const int server_port = free_loopback_port();
  ASSERT_GT(http_port, 0);
  ASSERT_GT(server_port, 0);
  pid_ = launch_app({}, {"WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:" + std::to_string(http_port),
                         "WEBKIT_INSPECTOR_SERVER=127.0.0.1:" + std::to_string(server_port)});
  ASSERT_GT(pid_, 0);
  std::optional<Window> window;
  ASSERT_TRUE(x_.poll([&] {
    window = x_.app_window(pid_);
    return window && x_.viewable(*window);
  })) << "the window did not appear";
  // The servers start with the web context, before the window shows; give them a moment more.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(loopback_port_accepts(http_port)) << "the inspector's HTTP server is open";
  EXPECT_FALSE(loopback_port_accepts(server_port)) << "the inspector's server is open";
}

class AppSignal : public AppProcess, public ::testing::WithParamInterface<int> {};

TEST_P(AppSignal, EndsTheProcessWithStatusZeroWhenNothingIsGuarded) {
  ASSERT_TRUE(x_.ok());
  ASSERT_NE(start(), 0u);
  ASSERT_EQ(kill(pid_, GetParam()), 0);
  // Generous bound against a hang; the figure itself belongs to the benchmarks.
  EXPECT_EQ(wait_exit(pid_, 6s), std::optional<int>(0));
}

INSTANTIATE_TEST_SUITE_P(ExitRequests, AppSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& param_info) {
                           return std::string(sigabbrev_np(param_info.param));
                         });

}  // namespace
}  // namespace hourglade::testing
