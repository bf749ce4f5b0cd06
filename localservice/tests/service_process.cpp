/*
 * Forks the service binary, reads its standard output through a pipe until it names its port, then
 * sends HTTPS requests to that port. start() must succeed before a client, a call or a RawTls is
 * made, since the port and the ca.pem they use come from the running service. The data directory
 * is kept between starts, and the destructor ends the child before deleting it.
 */
#include "service_process.h"

#include "crypto.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>

namespace localservice::testing {

std::string Reply::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string public_key() { return HOURGLADE_DEFAULT_PUBLIC_KEY; }

ServiceProcess::ServiceProcess(std::string binary) : binary_(std::move(binary)) {
  // A closed connection must fail the request, not end the test process.
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp() writes the chosen name over the X's, so the template must be a writable array.
  char tmpl[] = "/tmp/localservice-test-XXXXXX";
  data_dir_ = ::mkdtemp(tmpl);
}

ServiceProcess::~ServiceProcess() {
  stop();
  // The error_code overload keeps a failed delete from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(data_dir_, ec);
}

bool ServiceProcess::start(const std::vector<std::string>& extra) {
  stop();
  int pipe_fds[2];
  // O_CLOEXEC drops both original pipe ends at execv(); the dup2() copy on standard output lacks
  // the flag and stays open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  // Port 0 lets the system pick a free port, which is read back from the readiness line below.
  std::vector<std::string> args{binary_, "--port", "0", "--data-dir",
                                data_dir_.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
    ::dup2(pipe_fds[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);
  output_.clear();
  // The newline proves that the whole port has arrived. If one read ended in "localhost:54" and
  // the next began with "321\n", a pattern without it would yield port 54.
  static const std::regex ready("listening on https://localhost:([0-9]+)\n");
  std::smatch match;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipe_fds[0], POLLIN, 0};
    // Short waits let the loop recheck the deadline; a timeout and an interrupted poll both just
    // try again.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    // End of file means the child closed its output, for example by exiting after a failed
    // execv(). It is seen because the parent closed its own write end, so start() fails early
    // instead of waiting 20 seconds.
    if (n <= 0) break;
    output_.append(buf, static_cast<std::size_t>(n));
    if (std::regex_search(output_, match, ready)) {
      port_ = std::stoi(match[1]);
      ::close(pipe_fds[0]);
      return true;
    }
  }
  ::close(pipe_fds[0]);
  stop();
  return false;
}

// The guard matters because kill() with -1 would signal every process it may reach. Resetting pid_
// after the wait makes a second call harmless and avoids signalling a reused pid. The wait has no
// limit; terminate_within() is the bounded form.
void ServiceProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool ServiceProcess::terminate_within(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the child still runs, so only its own pid means that it ended and
    // was reaped.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return false;
}

// The host must be a name or address in the server certificate, or verification fails. Each call
// builds a new client, so ca.pem and the port are those of the latest start.
std::unique_ptr<httplib::SSLClient> ServiceProcess::client(const std::string& host) const {
  auto cli = std::make_unique<httplib::SSLClient>(host, port_);
  cli->set_ca_cert_path((data_dir_ / "ca.pem").c_str());
  cli->enable_server_certificate_verification(true);
  cli->set_connection_timeout(5);
  cli->set_tcp_nodelay(true);
  cli->set_read_timeout(15);
  return cli;
}

// The key matches as a prefix, so include the colon to rule out longer names. A process that is
// gone gives the same "KEY ?" as a missing line.
std::string proc_line(int pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return line;
  }
  return std::string(key) + " ?";
}

RawTls::RawTls(const ServiceProcess& svc, std::chrono::seconds limit)
    : ctx_(SSL_CTX_new(TLS_client_method())) {
  SSL_CTX_load_verify_locations(ctx_, (svc.data_dir() / "ca.pem").c_str(), nullptr);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  ssl_ = SSL_new(ctx_);
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before connect() because on Linux the send timeout bounds that too. The limit applies to
  // each blocking socket operation, not to the whole exchange, and zero would mean no timeout.
  const timeval timeout{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(svc.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  SSL_set_fd(ssl_, fd_);
  SSL_set_tlsext_host_name(ssl_, "localhost");
  connected_ = SSL_connect(ssl_) == 1;
}

RawTls::~RawTls() {
  // SSL_set_fd() leaves the socket owned by this class, so it is closed separately. No
  // SSL_shutdown() is sent, so the service sees the connection end without a TLS close.
  SSL_free(ssl_);
  ::close(fd_);
  SSL_CTX_free(ctx_);
}

// In OpenSSL's default mode a blocking SSL_write() succeeds only when the whole buffer is written,
// so true never means a partial send.
bool RawTls::send(std::string_view bytes) {
  return connected_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) > 0;
}

std::string RawTls::answer() {
  // Gives the end of the first answer in received_, or 0 while it is incomplete. With "HTTP/1.1
  // 200 OK", "Content-Length: 2" and a two-byte body, head_end is 34 and the result 34 + 4 + 2 =
  // 40.
  const auto complete_at = [&]() -> std::size_t {
    const auto head_end = received_.find("\r\n\r\n");
    if (head_end == std::string::npos) return 0;
    // A missing header gives npos, which is not below head_end, so the length is 0; a match inside
    // the body is ruled out the same way.
    const auto length_at = received_.find("Content-Length: ");
    const std::size_t length =
        length_at < head_end ? std::stoul(received_.substr(length_at + 16)) : 0;
    return received_.size() >= head_end + 4 + length ? head_end + 4 + length : 0;
  };
  char buffer[4096];
  // The buffer is checked before reading, so an answer left over from the previous call is
  // returned without blocking.
  for (int n; connected_ && complete_at() == 0 && (n = SSL_read(ssl_, buffer, sizeof buffer)) > 0;) {
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = complete_at();
  std::string first = end ? received_.substr(0, end) : std::move(received_);
  received_ = end ? received_.substr(end) : std::string();
  return first;
}

Reply to_reply(const httplib::Result& result) {
  Reply reply;
  if (!result) return reply;
  reply.status = result->status;
  reply.raw = result->body;
  reply.headers = result->headers;
  // With exceptions off, bad JSON gives a discarded value, which becomes null here; the text stays
  // in raw.
  reply.body = json::parse(result->body, nullptr, false);
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

Reply ServiceProcess::call(const std::string& method, const std::string& path,
                           const std::string& body, const httplib::Headers& headers) const {
  auto cli = client();
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  // A POST gets a content type even when its body is empty. The caller's own is kept, since
  // emplace() on this multimap would add a second header.
  if (!body.empty() || method == "POST") {
    req.body = body;
    if (req.headers.find("Content-Type") == req.headers.end()) {
      req.headers.emplace("Content-Type", "application/json");
    }
  }
  return to_reply(cli->send(req));
}

// A null body is sent as the four characters "null", not as an empty body.
Reply ServiceProcess::call_json(const std::string& method, const std::string& path,
                                const json& body, const httplib::Headers& headers) const {
  return call(method, path, body.dump(), headers);
}

// Signs in for a token, uses it to look up the workspace, then starts the timer there. No status
// is checked: a missing field throws a json type error when it is converted to a string.
RunningTimer start_demo_timer(const ServiceProcess& svc, const std::string& password,
                              const std::string& device_id) {
  auto login = svc.call_json("POST", "/auth/v1/token?grant_type=password",
                             {{"email", "demo@hourglade.test"}, {"password", password}},
                             {{"apikey", public_key()}});
  const std::string token = login.body["access_token"];
  httplib::Headers auth{{"Authorization", "Bearer " + token},
                        {"X-Hourglade-Device-Id", device_id}};
  const std::string ws =
      svc.call("GET", "/api/v1/session", "", auth).body["data"]["workspaces"][0]["id"];
  auto started = svc.call_json("POST", "/api/v1/timer/start",
                               {{"operationId", random_uuid()},
                                {"workspaceId", ws},
                                {"platform", "macos"},
                                {"projectId", nullptr},
                                {"description", nullptr}},
                               auth);
  return {token, started.body["data"]["timer"]["id"]};
}

}  // namespace localservice::testing
