// Runs hourglade-localservice as a child process on a free port with a temporary data
// directory, and talks HTTPS to it trusting only the CA it generated.
#pragma once

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace localservice::testing {

using nlohmann::json;

struct Reply {
  int status = 0;  // 0: no answer (connection failed or dropped)
  json body;       // null when the body is not JSON
  std::string raw;
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

class ServiceProcess {
 public:
  // Creates a fresh temporary data directory; start() may be called more than once on it.
  ServiceProcess();
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // Starts the service with the extra options; false when it did not report readiness.
  bool start(const std::vector<std::string>& extra = {});
  void stop();
  // Sends SIGTERM and waits at most the limit; false (and SIGKILL) when it did not end.
  bool terminate_within(std::chrono::milliseconds limit);
  bool running() const { return pid_ > 0; }
  int pid() const { return pid_; }

  int port() const { return port_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::string stdout_text() const { return output_; }

  std::unique_ptr<httplib::SSLClient> client(const std::string& host = "localhost") const;
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const httplib::Headers& headers = {}) const;
  Reply call_json(const std::string& method, const std::string& path, const json& body,
                  const httplib::Headers& headers = {}) const;

 private:
  std::filesystem::path data_dir_;
  int pid_ = -1;
  int port_ = 0;
  std::string output_;
};

Reply to_reply(const httplib::Result& result);
// The line of /proc/PID/FILE that starts with KEY (e.g. "VmRSS:\t  20480 kB"), or "KEY ?".
std::string proc_line(int pid, const char* file, const char* key);
std::string public_key();

// The demo user signed in with the password, and a timer started on its first workspace.
struct RunningTimer {
  std::string access_token;
  std::string timer_id;
};
RunningTimer start_demo_timer(const ServiceProcess& svc, const std::string& password,
                              const std::string& device_id);

}  // namespace localservice::testing
