#include "request_bound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace localservice {

namespace {

using Clock = std::chrono::steady_clock;

// What the service keeps of one TLS connection, in the SSL object's ex data, freed with it.
struct Connection {
  int fd = -1;
  std::string client;    // the peer's address
  bool counted = false;  // within its client's share, and open
  bool handshaken = false;
  // Bytes read since the last answer; bytes allowed beyond the bound make it negative. Only the
  // connection's own thread touches it.
  std::intptr_t bytes = 0;
  // Guarded by the registry's lock, which the watchdog takes.
  std::optional<Clock::time_point> deadline;
  bool shut = false;
};

// The open connections, how many each client has, and the watchdog that shuts those past their
// deadline. A connection leaves it when OpenSSL frees it, which httplib does before it closes
// the socket, so the watchdog never shuts a descriptor that was reused.
class Registry {
 public:
  // False when the client already has its share of connections.
  bool open(Connection& c) {
    std::lock_guard lock(mutex_);
    auto [share, added] = per_client_.try_emplace(c.client, 0);
    if (share->second >= kMaxConnectionsPerClient) return false;
    ++share->second;
    c.counted = true;
    open_.insert(&c);
    return true;
  }

  void close(Connection& c) {
    std::lock_guard lock(mutex_);
    if (!c.counted) return;
    open_.erase(&c);
    if (auto share = per_client_.find(c.client);
        share != per_client_.end() && --share->second == 0) {
      per_client_.erase(share);
    }
  }

  void set_deadline(Connection& c, std::optional<Clock::time_point> deadline) {
    std::lock_guard lock(mutex_);
    c.deadline = deadline;
  }

  void start_deadline(Connection& c, Clock::time_point deadline) {
    std::lock_guard lock(mutex_);
    if (!c.deadline) c.deadline = deadline;
  }

  void start_watchdog() {
    std::call_once(watchdog_started_, [this] { std::thread([this] { watch(); }).detach(); });
  }

 private:
  void watch() {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      for (Connection* c : open_) {
        if (c->shut || !c->deadline || *c->deadline > now) continue;
        // A read waiting on the socket ends at once; the connection's thread then closes it.
        ::shutdown(c->fd, SHUT_RDWR);
        c->shut = true;
      }
    }
  }

  std::mutex mutex_;
  std::unordered_set<Connection*> open_;
  std::unordered_map<std::string, std::size_t> per_client_;
  std::once_flag watchdog_started_;
};

// Never destroyed: the watchdog thread uses it until the process ends.
Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

void free_connection(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
  auto* c = static_cast<Connection*>(data);
  if (c == nullptr) return;
  registry().close(*c);
  delete c;
}

int connection_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_connection);
  return index;
}

Connection* find(const SSL* ssl) {
  return static_cast<Connection*>(SSL_get_ex_data(ssl, connection_index()));
}

std::string peer_address(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// Marked as ended by the client, the connection hands httplib no more data (the record being
// read included) and takes no further record from the socket. Shut for reading, the socket
// shows its end to any read at once, so the connection ends without waiting out its keep-alive
// time-out.
void end_reading(SSL* ssl) {
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  ::shutdown(SSL_get_fd(ssl), SHUT_RD);
}

// The connection's record of the service's bounds, made at its first record (the client's
// hello); nothing when it is over its client's share.
Connection* admit(SSL* ssl) {
  if (Connection* known = find(ssl)) return known->counted ? known : nullptr;
  auto* c = new Connection;
  c->fd = SSL_get_fd(ssl);
  c->client = peer_address(c->fd);
  if (SSL_set_ex_data(ssl, connection_index(), c) != 1) {
    delete c;
    return nullptr;
  }
  return registry().open(*c) ? c : nullptr;
}

// OpenSSL calls this with the 5-byte header of every TLS record it reads or writes (and for
// other protocol messages, which are not counted). Handshake records count too: a client's
// share of a handshake is a few KB.
void on_protocol_message(int write_p, int /*version*/, int content_type, const void* buf,
                         std::size_t len, SSL* ssl, void* /*arg*/) {
  if (write_p != 0 || content_type != SSL3_RT_HEADER || len < SSL3_RT_HEADER_LENGTH) return;
  Connection* c = admit(ssl);
  if (c == nullptr) {
    end_reading(ssl);
    return;
  }
  registry().start_deadline(*c, Clock::now() + kHeadDeadline);
  const auto* header = static_cast<const unsigned char*>(buf);
  const std::intptr_t record = (header[3] << 8) | header[4];
  c->bytes += SSL3_RT_HEADER_LENGTH + record;
  if (c->bytes > static_cast<std::intptr_t>(kMaxRequestBytes)) end_reading(ssl);
}

// The handshake, under the deadline of its first record, is over: the first request's deadline
// starts at its own first record, however long the client waits before it. Only the first time:
// a later key update must not renew a request's deadline.
void on_state_change(const SSL* ssl, int where, int /*value*/) {
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  Connection* c = find(ssl);
  if (c == nullptr || c->handshaken) return;
  c->handshaken = true;
  registry().set_deadline(*c, std::nullopt);
}

}  // namespace

void bound_requests(SSL_CTX* ctx) {
  connection_index();
  registry().start_watchdog();
  SSL_CTX_set_msg_callback(ctx, on_protocol_message);
  SSL_CTX_set_info_callback(ctx, on_state_change);
}

void request_head_read(const SSL* ssl) {
  if (Connection* c = find(ssl)) registry().set_deadline(*c, std::nullopt);
}

void request_body_expected(const SSL* ssl) {
  if (Connection* c = find(ssl)) registry().set_deadline(*c, Clock::now() + kBodyDeadline);
}

void request_answered(const SSL* ssl) {
  if (Connection* c = find(ssl)) {
    c->bytes = 0;
    registry().set_deadline(*c, std::nullopt);
  }
}

void allow_request_bytes(const SSL* ssl, std::size_t bytes) {
  if (Connection* c = find(ssl)) c->bytes -= static_cast<std::intptr_t>(bytes);
}

}  // namespace localservice
