// `make soak`: the guard armed against the local reference service while the service fails on
// purpose, phase after phase: answers delayed past the client's time-out, dropped connections,
// 500s, 401s, then normal answers. Prints the process's threads, open descriptors, memory and
// CPU at the start and the end, and the events each phase produced. Checks that every fault
// gave its event, that the guard stayed armed and that nothing grew without bound.
//   SOAK_SECONDS (default 240) is the whole run; each fault phase takes PHASE requests.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "fake_shell.h"
#include "runtime/monitor.h"
#include "runtime/runtime_commands.h"
#include "service_process.h"

namespace hg = hourglade;
using localservice::testing::ServiceProcess;
using namespace std::chrono_literals;

namespace {

constexpr int kPhase = 40;  // requests per fault phase

struct Figures {
  long threads = 0;
  long descriptors = 0;
  long rss_kib = 0;
  double cpu_seconds = 0;
};

long count_entries(const char* dir) {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

Figures measure() {
  Figures f;
  f.threads = count_entries("/proc/self/task");
  f.descriptors = count_entries("/proc/self/fd");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rss_kib = std::stol(line.substr(6));
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  f.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  return f;
}

void print(const char* when, const Figures& f) {
  std::printf("%-6s threads %ld, open descriptors %ld, RSS %ld KiB, CPU %.2f s\n", when,
              f.threads, f.descriptors, f.rss_kib, f.cpu_seconds);
}

// Always active: every tick may send a heartbeat.
class ActiveUser final : public hg::IdleSource {
 public:
  hg::IdleReading idle_time() override { return 0ms; }
};

}  // namespace

int main() {
  const int seconds = std::getenv("SOAK_SECONDS") ? std::atoi(std::getenv("SOAK_SECONDS")) : 240;
  const std::string route = "POST /api/v1/timer/heartbeat";
  const std::string phase = ",times=" + std::to_string(kPhase);
  ServiceProcess svc;
  if (!svc.start({"--demo-password", "soak-pass-123",
                  "--fault", route + ":delay=1500" + phase,
                  "--fault", route + ":drop" + phase,
                  "--fault", route + ":status=500" + phase,
                  "--fault", route + ":status=401" + phase})) {
    std::fprintf(stderr, "the local service did not start\n");
    return 1;
  }
  // The client trusts the service's CA through the local CA file it looks for.
  const auto data_home = std::filesystem::temp_directory_path() /
                         ("hourglade-soak-" + std::to_string(getpid()));
  std::filesystem::create_directories(data_home);
  std::filesystem::create_directory_symlink(svc.data_dir(), data_home / "hourglade-local");
  setenv("XDG_DATA_HOME", data_home.c_str(), 1);

  const auto [token, timer] = localservice::testing::start_demo_timer(svc, "soak-pass-123", "soak");

  auto session = std::make_shared<hg::SharedSession>();
  hg::RuntimeConfig config;
  config.access_token = token;
  config.timer_id = timer;
  config.device_id = "soak";
  config.api_base_url = "https://localhost:" + std::to_string(svc.port());
  config.started_at_ms = 1;
  (void)hg::apply_runtime_config(*session, config, config.api_base_url);

  hg::testing::FakeShell shell;
  std::atomic<std::int64_t> fake_ms{0};
  hg::MonitorOptions options;
  options.tick_pause = 20ms;
  // Each tick is 30 s later on the monitor's clock, so each tick may send a heartbeat.
  options.now = [&] { return hg::MonotonicClock::time_point(std::chrono::milliseconds(fake_ms += 30'000)); };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  options.keep_running = [&] { return std::chrono::steady_clock::now() < end; };

  const Figures first = measure();
  print("start", first);
  std::size_t seen = 0;
  std::map<std::string, int> counts;
  std::thread monitor([&] {
    auto client = hg::make_http_client(1s);  // the delayed answers pass this time-out
    if (client) hg::run_monitor(shell, *session, *std::make_shared<ActiveUser>(), **client, options);
  });
  Figures middle{};
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1s);
    std::lock_guard lock(shell.mutex_);
    for (; seen < shell.emitted.size(); ++seen) {
      const auto& payload = shell.emitted[seen].payload;
      const auto status = payload["status"].get<int>();
      const auto& body = payload["body"];
      std::string key = std::to_string(status);
      if (body.is_object() && body.contains("code")) key += " " + body["code"].dump();
      ++counts[key];
    }
    shell.emitted.clear();
    seen = 0;
    if (middle.threads == 0 && std::chrono::steady_clock::now() > end - std::chrono::seconds(seconds / 2)) {
      middle = measure();
    }
  }
  monitor.join();
  const Figures last = measure();
  print("middle", middle);
  print("end", last);
  std::printf("events by status and code:\n");
  for (const auto& [key, n] : counts) std::printf("  %-40s %d\n", key.c_str(), n);

  bool ok = true;
  auto check = [&](bool holds, const char* what) {
    std::printf("%s: %s\n", holds ? "ok  " : "FAIL", what);
    ok = ok && holds;
  };
  check(counts["0 \"network_unavailable\""] >= 2 * kPhase,
        "every delayed and dropped answer gave a network_unavailable event");
  check(counts["500 \"injected_fault\""] == kPhase, "every 500 gave its event");
  check(counts["401 \"injected_fault\""] == kPhase, "every 401 gave its event");
  check(counts["200"] > 0, "normal answers followed the faults");
  check(hg::command_context(*session).has_value(), "the guard stayed armed");
  check(last.threads <= first.threads + 2, "no thread left behind");
  check(last.descriptors <= first.descriptors + 4, "no descriptor left behind");
  check(last.rss_kib <= middle.rss_kib + 4096, "memory flat over the second half");
  std::filesystem::remove_all(data_home);
  return ok ? 0 : 1;
}
