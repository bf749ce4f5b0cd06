// hourglade-localservice: the local reference service. See README.md for the options.
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "crypto.h"
#include "options.h"
#include "request_bound.h"
#include "server.h"
#include "store.h"
#include "tls_files.h"

using namespace localservice;

namespace {

constexpr const char* kDemoEmail = "demo@hourglade.test";

int fail(const std::string& message) {
  std::cerr << "hourglade-localservice: " << message << std::endl;
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (auto error = std::get_if<std::string>(&parsed)) {
    std::cerr << "hourglade-localservice: " << *error << "\n" << kUsage;
    return 2;
  }
  Context ctx;
  ctx.options = std::get<Options>(parsed);
  if (ctx.options.help) {
    std::cout << kUsage;
    return 0;
  }
  const auto& dir = ctx.options.data_dir;

  TlsFiles tls;
  if (auto error = ensure_tls_files(dir, tls)) return fail(*error);
  if (auto error = ensure_secret_file(dir / "jwt-secret", ctx.jwt_secret)) return fail(*error);

  Store store;
  if (auto error = store.open(dir / "hourglade.db", ctx.options.fresh)) return fail(*error);
  ctx.store = &store;
  const auto login_file = dir / "demo-login.txt";
  const std::string password = ctx.options.demo_password.value_or(random_token().substr(0, 16));
  if (seed_demo_data(store, password)) {
    std::error_code ec;
    std::filesystem::remove(login_file, ec);
    // A generated password is shown once through this owner-only file; the database keeps
    // only its hash. A password given on the command line is already known to the caller.
    if (!ctx.options.demo_password) {
      if (!write_private_file(login_file, std::string(kDemoEmail) + "\n" + password + "\n")) {
        return fail("cannot write " + login_file.string());
      }
      std::cout << "created the demo user " << kDemoEmail << " (login in " << login_file.string()
                << ")" << std::endl;
    }
  }

  std::unique_ptr<RequestLog> log;
  if (ctx.options.request_log) {
    log = std::make_unique<RequestLog>();
    if (!log->open(*ctx.options.request_log)) {
      return fail("cannot open the request log " + ctx.options.request_log->string());
    }
  }

  // SIGINT and SIGTERM are taken by one waiting thread, so the servers stop cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  httplib::SSLServer v4(tls.server_cert.c_str(), tls.server_key.c_str());
  httplib::SSLServer v6(tls.server_cert.c_str(), tls.server_key.c_str());
  if (!v4.is_valid() || !v6.is_valid()) return fail("cannot load the server certificate");
  configure_server(v4, ctx, log.get());
  configure_server(v6, ctx, log.get());
  bound_requests(v4.ssl_context());
  bound_requests(v6.ssl_context());

  int port = ctx.options.port;
  if (port == 0) {
    port = v4.bind_to_any_port("127.0.0.1");
    if (port <= 0) return fail("cannot listen on 127.0.0.1");
  } else if (!v4.bind_to_port("127.0.0.1", port)) {
    return fail("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  const bool has_v6 = v6.bind_to_port("::1", port);
  ctx.issuer = "https://localhost:" + std::to_string(port) + "/auth/v1";

  std::thread v6_thread;
  if (has_v6) v6_thread = std::thread([&v6] { v6.listen_after_bind(); });
  std::mutex done_mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::thread signal_thread([&] {
    int received = 0;
    sigwait(&signals, &received);
    v4.stop();
    if (has_v6) v6.stop();
    // A client's idle kept-alive connection holds its worker until the keep-alive time-out;
    // a stop request must not wait for that. Every change is committed per request, so
    // ending here loses nothing.
    std::unique_lock lock(done_mutex);
    if (!done_cv.wait_for(lock, std::chrono::seconds(2), [&] { return done; })) {
      std::cout.flush();
      std::_Exit(0);
    }
  });
  std::cout << "listening on https://localhost:" << port << std::endl;
  v4.listen_after_bind();
  if (has_v6) {
    v6.stop();
    v6_thread.join();
  }
  {
    std::lock_guard lock(done_mutex);
    done = true;
  }
  done_cv.notify_all();
  // Wakes the signal thread when the server ended on its own.
  pthread_kill(signal_thread.native_handle(), SIGTERM);
  signal_thread.join();
  return 0;
}
