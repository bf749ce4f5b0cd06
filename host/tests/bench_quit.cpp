// Figures of the quit with the real shell under the current display: the time from the exit
// request to the end of the event loop with nothing pending, with a refresh-token save pending
// (the real keyring), with the stop on quit pending (the service answers after a delay), and
// with both. Prints them; asserts nothing.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app.h"
#include "commands.h"
#include "desktop_shell_harness.h"
#include "loopback_server.h"
#include "runtime/session.h"

namespace {

namespace hg = hourglade;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the service takes to answer the stop on quit: well inside its own 3 s bound.
constexpr auto kStopAnswerDelay = 1500ms;

void arm(hg::RuntimeState& state, const std::string& origin) {
  hg::RuntimeConfig config;
  config.access_token = "bench-access";
  config.timer_id = "bench-timer";
  config.device_id = "bench-device";
  config.api_base_url = origin;
  config.started_at_ms = 0;
  (void)hg::apply_runtime_config(*state.runtime_session, config, origin);
}

void quit_time(const char* what, bool save_pending, bool stop_pending) {
  hg::testing::LoopbackServer service([](const hg::testing::ReceivedRequest&) {
    auto reply = hg::testing::http_reply(200, R"({"data":{"outcome":"timer_stopped"}})");
    reply.delay = kStopAnswerDelay;
    return reply;
  });
  auto state = std::make_shared<hg::RuntimeState>();
  hg::ShellCallbacks callbacks;
  callbacks.on_run_event = hg::handle_run_event;
  callbacks.dispatcher = hg::dispatch_command;
  callbacks.may_wait_on_system = hg::command_waits_on_keyring;
  hg::testing::ShellHarness harness(std::move(callbacks));
  harness.shell().manage(state);
  Clock::time_point asked{};
  harness.run([&](hg::testing::ShellHarness& h) {
    if (!h.wait_for_page()) std::printf("quit, %s: the page did not load\n", what);
    if (stop_pending) arm(*state, service.origin());
    if (save_pending) {
      (void)h.js("window.__HOURGLADE__.invoke('save_refresh_token', "
                 "{refreshToken: 'bench-token'}); return 0;");
    }
    h.exits_by_itself();
    asked = Clock::now();
    h.shell().request_exit(0);
  });
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
  std::printf("quit, %-28s %7.1f ms (stop requests on the service: %zu)\n",
              (std::string(what) + ":").c_str(), took, service.requests().size());
}

}  // namespace

int main() {
  quit_time("nothing pending", false, false);
  quit_time("a save pending", true, false);
  quit_time("a stop pending", false, true);
  quit_time("a save and a stop pending", true, true);
  return 0;
}
