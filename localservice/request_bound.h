// A bound on the bytes a client may send for one request on a TLS connection.
//
// cpp-httplib reads a request's header lines inside the compiled library, before any handler
// runs, and keeps every line it reads: each line is bounded, their number is not. The bound
// here sits under the library, on the TLS records a connection reads: once a connection has
// read more than kMaxRequestBytes since the service last answered on it, it reads nothing
// more (the library sees the end of the connection, answers 400 at most and closes it). So a
// request head holds at most kMaxRequestBytes, so fewer than 25,000 header lines (each at least
// 4 bytes, "a:\r\n"), and what one connection holds in memory stays below a few MB.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>

namespace localservice {

// The largest accepted body (64 KiB) and far more head than any client sends.
inline constexpr std::size_t kMaxRequestBytes = 96 * 1024;

// Counts the bytes of the TLS records read on every connection made with the context (to be
// called before the first connection).
void bound_request_bytes(SSL_CTX* ctx);

// Starts the connection's count again; called as the service answers a request. (Not on every
// record the service writes: a client can make it write, e.g. a key update, without asking
// anything.)
void count_request_bytes_anew(const SSL* ssl);

// Lets the connection read `bytes` more for the request being handled (a body that httplib
// reads past before it answers 413).
void allow_request_bytes(const SSL* ssl, std::size_t bytes);

}  // namespace localservice
