// Prints what slow clients cost the local service: BENCH_SLOW_CLIENTS (default 1,100) TLS
// connections from 127.0.0.1 that each send a request head of nearly the whole byte bound in
// short header lines, then one more line every 2 s for 30 s, never finishing it. Gives the
// service's threads and resident memory at rest, at the peak while they hold on, as they leave
// and 60 s after.
// Usage: localservice_slow_clients_bench [SERVICE_BINARY] (another build, for a comparison).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service_process.h"

using namespace localservice::testing;
using namespace std::chrono_literals;

namespace {

struct Sample {
  long threads = 0;
  long rss_kib = 0;
};

long status_number(int pid, const char* key) {
  const std::string line = proc_line(pid, "status", key);
  const auto digits = line.find_first_of("0123456789");
  return digits == std::string::npos ? -1 : std::stol(line.substr(digits));
}

Sample sample(int pid) { return {status_number(pid, "Threads:"), status_number(pid, "VmRSS:")}; }

void print(const char* when, Sample s) {
  std::printf("  %-34s %5ld threads  %8.1f MiB resident\n", when, s.threads, static_cast<double>(s.rss_kib) / 1024.0);
}

// Short lines make the most header fields of the bytes a request may send (a field needs a
// value to be kept).
std::string flood(std::size_t bytes) {
  std::string head = "GET /privacy HTTP/1.1\r\nHost: localhost\r\n";
  while (head.size() + 5 < bytes) head += "a:1\r\n";
  return head;
}

}  // namespace

int main(int argc, char** argv) {
  // One descriptor per client here, one per connection in the service (which inherits this).
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  const char* count_text = std::getenv("BENCH_SLOW_CLIENTS");
  const int clients = count_text ? std::atoi(count_text) : 1100;
  ServiceProcess svc(argc > 1 ? argv[1] : LOCALSERVICE_BINARY);
  if (!svc.start({"--demo-password", "bench-pass-123"})) {
    std::cerr << "the service did not start\n";
    return 1;
  }
  const int pid = svc.pid();
  std::printf("%d slow clients against %s\n", clients, argc > 1 ? argv[1] : LOCALSERVICE_BINARY);
  print("at rest", sample(pid));

  std::atomic<bool> sampling{true};
  Sample peak;
  std::thread sampler([&] {
    while (sampling) {
      const Sample s = sample(pid);
      peak.threads = std::max(peak.threads, s.threads);
      peak.rss_kib = std::max(peak.rss_kib, s.rss_kib);
      std::this_thread::sleep_for(250ms);
    }
  });

  // Opened from many threads: a handshake the service leaves waiting for a worker (3 s at
  // most) must not hold up the others.
  std::vector<std::unique_ptr<RawTls>> connections(static_cast<std::size_t>(clients));
  const std::string head = flood(90 * 1024);
  std::atomic<int> next{0}, held{0};
  std::vector<std::thread> openers;
  for (int t = 0; t < 32; ++t) {
    openers.emplace_back([&] {
      for (int i; (i = next++) < clients;) {
        auto connection = std::make_unique<RawTls>(svc, 3s);
        if (connection->connected() && connection->send(head)) ++held;
        connections[static_cast<std::size_t>(i)] = std::move(connection);
      }
    });
  }
  for (auto& opener : openers) opener.join();
  std::printf("  %d of %d connections took their head\n", held.load(), clients);

  int still_taking = 0;
  for (int round = 0; round < 15; ++round) {
    std::this_thread::sleep_for(2s);
    still_taking = 0;
    for (std::size_t i = 0; i < connections.size(); ++i) {
      if (connections[i]->send("b" + std::to_string(round) + ":\r\n")) ++still_taking;
    }
  }
  std::printf("  %d connections still taking bytes after 30 s\n", still_taking);
  print("peak while they held on", peak);
  connections.clear();
  std::this_thread::sleep_for(1s);
  print("1 s after they left", sample(pid));
  std::this_thread::sleep_for(59s);
  sampling = false;
  sampler.join();
  print("60 s after they left", sample(pid));
  const Reply answer = svc.call("GET", "/terms");
  std::printf("  a new request then: %d\n", answer.status);
  return answer.status == 200 ? 0 : 1;
}
