// Runs hourglade-localservice as a child process on a free port with a temporary data
// directory, and talks HTTPS to it trusting only the CA it generated.
#pragma once

#include <httplib.h>
#include <openssl/ssl.h>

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
  // `binary` is the service to run (another build of it, for a comparison).
  explicit ServiceProcess(std::string binary = LOCALSERVICE_BINARY);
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
  std::string binary_;
  std::filesystem::path data_dir_;
  int pid_ = -1;
  int port_ = 0;
  std::string output_;
};

// One TLS connection to 127.0.0.1 made by hand, for requests no client library would send.
// Sends and reads give up after `limit` (20 s by default), so a service that stops reading
// cannot hang a test.
class RawTls {
 public:
  explicit RawTls(const ServiceProcess& svc, std::chrono::seconds limit = std::chrono::seconds(20));
  ~RawTls();
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  // Whether the TLS handshake succeeded.
  bool connected() const { return connected_; }
  // False once the connection is closed or the service stopped taking bytes.
  bool send(std::string_view bytes);
  // The next answer (head and a body of its Content-Length); what arrived when the connection
  // ended first, possibly nothing.
  std::string answer();

 private:
  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool connected_ = false;
  std::string received_;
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
