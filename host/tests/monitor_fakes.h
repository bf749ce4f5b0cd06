// An idle source with a reading set by the test, and an HTTP client that records what it is
// asked to send and answers with one set answer: for unit tests of the monitor.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/idle.h"
#include "runtime/session.h"
#include "service/http_client.h"

namespace hourglade::testing {

class FakeIdle : public IdleSource {
 public:
  IdleReading idle_time() override {
    std::lock_guard lock(mutex_);
    ++queries;
    return value;
  }
  void set(IdleReading v) {
    std::lock_guard lock(mutex_);
    value = v;
  }
  int query_count() {
    std::lock_guard lock(mutex_);
    return queries;
  }

 private:
  std::mutex mutex_;
  IdleReading value = std::chrono::milliseconds(0);
  int queries = 0;
};

class RecordingClient : public HttpClient {
 public:
  struct Sent {
    std::string url;
    std::string body;
  };
  Result<HttpResponse> post(const std::string& url,
                            const std::vector<std::pair<std::string, std::string>>&,
                            const std::string& body) override {
    std::lock_guard lock(mutex_);
    sent.push_back({url, body});
    if (log) log->push_back("request");
    return answer;
  }
  std::vector<Sent> requests() {
    std::lock_guard lock(mutex_);
    return sent;
  }
  Result<HttpResponse> answer = HttpResponse{200, R"({"data":{"outcome":"alive"}})", true};
  std::vector<std::string>* log = nullptr;

 private:
  std::mutex mutex_;
  std::vector<Sent> sent;
};

// A configuration that arms the guard: token, timer, device and the trusted origin.
inline constexpr const char* kOrigin = "https://service.test";
inline RuntimeConfig armed_config(std::string timer_id = "t-1") {
  RuntimeConfig config;
  config.access_token = "tok";
  config.timer_id = std::move(timer_id);
  config.device_id = "dev";
  config.api_base_url = kOrigin;
  config.started_at_ms = 0;
  return config;
}

}  // namespace hourglade::testing
