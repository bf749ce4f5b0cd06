// Prints figures for the local service: heartbeats per second over one kept-alive HTTPS
// connection and over several in parallel, and the server's idle memory.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <thread>

#include "crypto.h"
#include "service_process.h"

using namespace localservice;
using namespace localservice::testing;

namespace {

double heartbeats_per_second(const ServiceProcess& svc, const std::string& token,
                             const std::string& timer, int clients, double seconds) {
  std::atomic<long> done{0}, failed{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto begin = std::chrono::steady_clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      auto cli = svc.client();
      cli->set_keep_alive(true);
      cli->set_tcp_nodelay(true);
      httplib::Headers h{{"Authorization", "Bearer " + token},
                         {"X-Hourglade-Device-Id", "bench"},
                         {"X-Hourglade-App-Version", "0.1.0"}};
      const std::string body = nlohmann::json{{"timerId", timer}}.dump();
      while (std::chrono::steady_clock::now() < until) {
        auto r = cli->Post("/api/v1/timer/heartbeat", h, body, "application/json");
        (r && r->status == 200 ? done : failed)++;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (failed) std::printf("  (%ld failed requests)\n", failed.load());
  return static_cast<double>(done) / elapsed;
}

}  // namespace

int main() {
  ServiceProcess svc;
  if (!svc.start({"--demo-password", "bench-pass-123"})) {
    std::cerr << "the service did not start\n";
    return 1;
  }
  const auto [token, timer] = start_demo_timer(svc, "bench-pass-123", "bench");

  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("idle memory after sign-in and a timer start (pid %d):\n  %s\n  %s\n", svc.pid(),
              proc_line(svc.pid(), "status", "VmRSS").c_str(),
              proc_line(svc.pid(), "smaps_rollup", "Pss:").c_str());
  std::printf("heartbeats/s, 1 client, one kept-alive connection: %.0f\n",
              heartbeats_per_second(svc, token, timer, 1, 3.0));
  std::printf("heartbeats/s, 4 clients in parallel: %.0f\n",
              heartbeats_per_second(svc, token, timer, 4, 3.0));
  std::printf("memory after the load:\n  %s\n", proc_line(svc.pid(), "status", "VmRSS").c_str());
  return 0;
}
