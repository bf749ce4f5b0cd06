// Figures of the timer runtime guard, measured and printed (nothing is asserted):
//   - CPU time of the host side of the monitor with a timer guarded and the user active, over
//     a stretch of real time (default 60 s; first argument in seconds, 0 skips it), with the
//     service in a separate process so that only the host's work is counted;
//   - connections and TLS handshakes for 100 heartbeats on one client;
//   - wall time of the stop on quit with the service refusing, with it silent, and with nothing
//     armed.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fake_shell.h"
#include "loopback_server.h"
#include "runtime/monitor.h"
#include "runtime/runtime_commands.h"
#include "tray.h"

namespace hg = hourglade;
using hg::testing::http_reply;
using hg::testing::LoopbackServer;
using hg::testing::ReceivedRequest;
using hg::testing::ScriptedReply;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::shared_ptr<hg::SharedSession> armed_session(const std::string& origin) {
  auto session = std::make_shared<hg::SharedSession>();
  hg::RuntimeConfig config;
  config.access_token = "bench-token";
  config.timer_id = "t-bench";
  config.device_id = "device-bench";
  config.api_base_url = origin;
  config.started_at_ms = 0;
  (void)hg::apply_runtime_config(*session, config, origin);
  return session;
}

class ActiveUser : public hg::IdleSource {
 public:
  hg::IdleReading idle_time() override { return 1200ms; }
};

// A service in a child process, so the parent's CPU time is the host's alone. It answers every
// request after `delay` and ends when the parent closes its end of `hold`.
struct ChildService {
  pid_t pid = -1;
  int port = 0;
  int hold = -1;

  ChildService(const hg::testing::TestCertificates* tls, std::chrono::milliseconds delay) {
    int port_pipe[2], hold_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(hold_pipe) != 0) std::exit(1);
    pid = fork();
    if (pid == 0) {
      close(port_pipe[0]);
      close(hold_pipe[1]);
      {
        LoopbackServer server(
            [delay](const ReceivedRequest&) {
              ScriptedReply reply = http_reply(200, R"({"data":{"outcome":"alive"}})");
              reply.delay = delay;
              return reply;
            },
            tls);
        const int bound = server.port();
        (void)!write(port_pipe[1], &bound, sizeof bound);
        char ignored;
        (void)!read(hold_pipe[0], &ignored, 1);
      }
      _exit(0);
    }
    close(port_pipe[1]);
    close(hold_pipe[0]);
    hold = hold_pipe[1];
    if (read(port_pipe[0], &port, sizeof port) != sizeof port) std::exit(1);
    close(port_pipe[0]);
  }
  ~ChildService() {
    close(hold);
    waitpid(pid, nullptr, 0);
  }
  std::string origin(bool tls) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port);
  }
};

void monitor_cpu(int seconds, const hg::testing::TestCertificates& certificates) {
  ChildService service(&certificates, 0ms);
  auto session = armed_session(service.origin(true));
  auto idle = std::make_shared<ActiveUser>();
  std::atomic<bool> running{true};
  hg::MonitorOptions options;  // the production 5 s tick
  options.keep_running = [&] { return running.load(); };
  hg::testing::FakeShell shell;
  options.show_running_time = [&shell](std::optional<std::int64_t> started_at_ms) {
    hg::update_tray_elapsed(shell, started_at_ms);
  };
  hg::TrayIconSpec tray;
  tray.id = std::string(hg::kTrayId);
  (void)shell.create_tray(std::move(tray));
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  hg::spawn_monitor(shell, session, idle, options);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  running = false;
  shell.join_tasks();  // ends after the tick under way
  const double cpu = cpu_seconds() - cpu_before;
  const double wall = ms_since(start) / 1000.0;
  std::size_t heartbeats = 0;
  {
    std::lock_guard lock(shell.mutex_);
    heartbeats = shell.emitted.size();
  }
  std::printf("monitor, timer guarded, user active: %.3f s CPU over %.1f s wall (%.4f%% of one "
              "core), %zu heartbeats, %zu tray refreshes\n",
              cpu, wall, 100.0 * cpu / wall, heartbeats, shell.tray_titles.size());
}

void heartbeat_connections(const hg::testing::TestCertificates* tls) {
  LoopbackServer server(
      [](const ReceivedRequest&) { return http_reply(200, R"({"data":{"outcome":"alive"}})"); },
      tls);
  auto session = armed_session(server.origin());
  auto client = hg::make_http_client(10s);
  if (!client) return;
  hg::testing::FakeShell shell;
  const auto context = *hg::command_context(*session);
  const auto start = Clock::now();
  for (int i = 0; i < 100; ++i) hg::heartbeat(shell, *session, **client, context);
  std::printf("100 heartbeats over %s: %d connection(s), %d TLS handshake(s), %zu answered, "
              "%.1f ms\n",
              tls ? "HTTPS" : "HTTP", server.connections(), server.handshakes(),
              server.requests().size(), ms_since(start));
}

void quit_time(const char* what, const std::string& origin, bool armed) {
  hg::RuntimeState state;  // outlives the shell's tasks
  hg::testing::FakeShell shell;
  if (armed) state.runtime_session = armed_session(origin);
  const auto start = Clock::now();
  hg::begin_quit(shell, state);
  shell.wait_for([&] { return !shell.exit_requests.empty(); }, 20s);
  const double took = ms_since(start);
  shell.join_tasks();
  std::printf("quit, %s: exit requested after %.1f ms\n", what, took);
}

}  // namespace

int main(int argc, char** argv) {
  const int cpu_window = argc > 1 ? std::atoi(argv[1]) : 60;
  const auto data_home = std::filesystem::temp_directory_path() /
                         ("hg-bench-runtime-" + std::to_string(getpid()));
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  hg::testing::TestCertificates certificates;
  certificates.write_ca_pem(data_home / "hourglade-local" / "ca.pem");

  // First, while this process has no other threads (it forks).
  if (cpu_window > 0) monitor_cpu(cpu_window, certificates);

  heartbeat_connections(nullptr);
  heartbeat_connections(&certificates);

  quit_time("nothing armed", "", false);
  quit_time("service refusing connections",
            "http://127.0.0.1:" + std::to_string(hg::testing::closed_loopback_port()), true);
  {
    ChildService silent(&certificates, 60s);
    quit_time("service silent (HTTPS, no answer)", silent.origin(true), true);
  }
  std::error_code ignored;
  std::filesystem::remove_all(data_home, ignored);
  return 0;
}
