#include "request_bound.h"

#include <sys/socket.h>

#include <cstdint>

namespace localservice {

namespace {

// The connection's count, kept in the SSL object itself as a number in place of a pointer,
// so it needs no freeing. Bytes allowed beyond the bound make it negative.
int count_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

std::intptr_t count(const SSL* ssl) {
  return reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, count_index()));
}

// httplib hands a request's connection over as const; the count is the service's own.
void set_count(const SSL* ssl, std::intptr_t bytes) {
  SSL_set_ex_data(const_cast<SSL*>(ssl), count_index(), reinterpret_cast<void*>(bytes));
}

// OpenSSL calls this with the 5-byte header of every TLS record it reads or writes (and for
// other protocol messages, which are not counted). Handshake records count too: a client's
// share of a handshake is a few KB.
void on_protocol_message(int write_p, int /*version*/, int content_type, const void* buf,
                         std::size_t len, SSL* ssl, void* /*arg*/) {
  if (write_p != 0 || content_type != SSL3_RT_HEADER || len < SSL3_RT_HEADER_LENGTH) return;
  const auto* header = static_cast<const unsigned char*>(buf);
  const std::intptr_t record = (header[3] << 8) | header[4];
  const std::intptr_t read = count(ssl) + SSL3_RT_HEADER_LENGTH + record;
  set_count(ssl, read);
  if (read <= static_cast<std::intptr_t>(kMaxRequestBytes)) return;
  // Marked as ended by the client, the connection hands httplib no more data (this record's
  // included) and takes no further record from the socket. Shut for reading, the socket shows
  // its end to any read at once, so the connection ends without waiting out its keep-alive
  // time-out.
  SSL_set_shutdown(ssl, SSL_get_shutdown(ssl) | SSL_RECEIVED_SHUTDOWN);
  ::shutdown(SSL_get_fd(ssl), SHUT_RD);
}

}  // namespace

void bound_request_bytes(SSL_CTX* ctx) {
  count_index();
  SSL_CTX_set_msg_callback(ctx, on_protocol_message);
}

void count_request_bytes_anew(const SSL* ssl) { set_count(ssl, 0); }

void allow_request_bytes(const SSL* ssl, std::size_t bytes) {
  set_count(ssl, count(ssl) - static_cast<std::intptr_t>(bytes));
}

}  // namespace localservice
