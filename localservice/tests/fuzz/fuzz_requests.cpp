// The local service's request handlers: every route (auth forms, JSON bodies, queries,
// headers) behind one in-process server on loopback, with the request log on. The input is
// one request:
//   byte 0        method (low 3 bits) and credentials (next 2 bits: none, the public key, a
//                 live access token, both)
//   up to "\n"    the target (path and query)
//   up to "\n\n"  extra header lines "Name: value"
//   the rest      the body
// The service must answer every request with a status and go on serving.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "auth.h"
#include "options.h"
#include "server.h"
#include "store.h"

namespace {

using namespace localservice;

constexpr const char* kPassword = "fuzz-pass-123";

struct Service {
  Context ctx;
  Store store;
  RequestLog log;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string access_token;

  Service() {
    char pattern[] = "/tmp/hourglade-fuzz-XXXXXX";
    const std::filesystem::path dir = mkdtemp(pattern);
    ctx.options = std::get<Options>(parse_options({"--data-dir", dir.string()}));
    ctx.jwt_secret = std::string(32, 'k');
    if (store.open(dir / "hourglade.db", true)) std::abort();
    ctx.store = &store;
    seed_demo_data(store, kPassword);
    if (!log.open("/dev/null")) std::abort();
    configure_server(server, ctx, &log);
    port = server.bind_to_any_port("127.0.0.1");
    ctx.issuer = "http://127.0.0.1:" + std::to_string(port) + "/auth/v1";
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    httplib::Client cli("127.0.0.1", port);
    auto signed_in = cli.Post("/auth/v1/token?grant_type=password",
                              {{"apikey", ctx.options.public_key}},
                              std::string(R"({"email":"demo@hourglade.test","password":")") +
                                  kPassword + "\"}",
                              "application/json");
    if (!signed_in || signed_in->status != 200) std::abort();
    access_token = json::parse(signed_in->body)["access_token"];
  }
};

Service& service() {
  static auto* s = new Service;
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Service& svc = service();
  static constexpr const char* kMethods[] = {"GET", "POST", "PUT", "PATCH",
                                             "DELETE", "POST", "OPTIONS", "POST"};
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  httplib::Request req;
  req.method = kMethods[data[0] & 7];
  const auto target_end = rest.find('\n');
  req.path = std::string(rest.substr(0, target_end));
  if (req.path.empty() || req.path[0] != '/') req.path.insert(0, "/");
  rest = target_end == std::string_view::npos ? std::string_view() : rest.substr(target_end + 1);
  const auto headers_end = rest.find("\n\n");
  std::string_view header_lines = rest.substr(0, headers_end);
  req.body = headers_end == std::string_view::npos ? std::string() : std::string(rest.substr(headers_end + 2));
  while (!header_lines.empty()) {
    const auto line_end = header_lines.find('\n');
    const auto line = header_lines.substr(0, line_end);
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      req.headers.emplace(std::string(line.substr(0, colon)),
                          std::string(line.substr(colon + 1)));
    }
    if (line_end == std::string_view::npos) break;
    header_lines.remove_prefix(line_end + 1);
  }
  const int credentials = (data[0] >> 3) & 3;
  if (credentials & 1) req.headers.emplace("apikey", svc.ctx.options.public_key);
  if (credentials & 2) req.headers.emplace("Authorization", "Bearer " + svc.access_token);
  if (!req.body.empty() && !req.has_header("Content-Type")) {
    req.headers.emplace("Content-Type", "application/json");
  }

  static httplib::Client cli("127.0.0.1", svc.port);
  cli.set_read_timeout(10, 0);
  auto answer = cli.send(req);
  // A request the client could not even send (a header it refuses) tests nothing; any answer
  // must carry a status, and the service must still serve the next request.
  if (answer && answer->status < 100) __builtin_trap();
  if (!answer && answer.error() == httplib::Error::Read) {
    auto alive = cli.Get("/privacy");
    if (!alive || alive->status != 200) __builtin_trap();
  }
  return 0;
}
