// Bounds on what one client can hold of the service: bytes and time per request, and
// connections per client address.
//
// cpp-httplib reads a request's header lines inside the compiled library, before any handler
// runs, keeps every line it reads (each line is bounded, their number is not), and times out
// each read on its own, not the request. The bounds here sit under the library, on the TLS
// records each connection reads:
// - Bytes: once a connection has read more than kMaxRequestBytes since the service last answered
//   on it, it reads nothing more (the library sees the end of the connection, answers 400 at
//   most and closes it). So a request head holds at most kMaxRequestBytes, so fewer than 25,000
//   header lines (each at least 4 bytes, "a:\r\n").
// - Time: a connection's TLS handshake, and then each request's head, must be in within
//   kHeadDeadline of its first record, and a request's body read and answered within
//   kBodyDeadline after its head. A watchdog shuts the connection of a request past its deadline, so a
//   client that sends a byte now and then holds a worker for seconds, not hours.
// - Connections: a client address has at most kMaxConnectionsPerClient connections open; a
//   further one is closed at its first record, before its handshake.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstddef>

namespace localservice {

// The largest accepted body (64 KiB) and far more head than any client sends.
inline constexpr std::size_t kMaxRequestBytes = 96 * 1024;

// Clients send a head in one go; a loaded test machine still does a handshake and a head in
// well under a second.
inline constexpr std::chrono::seconds kHeadDeadline{10};
// Bodies are at most 64 KiB; handlers answer in milliseconds (the password hash in tens).
inline constexpr std::chrono::seconds kBodyDeadline{30};

// Every loopback client shares 127.0.0.1, so this is a bound for all local programs together:
// the app opens fewer than ten connections (the page's and the host's), the largest test 81,
// and this is three times that, and a quarter of the connection workers.
inline constexpr std::size_t kMaxConnectionsPerClient = 256;

// Applies the bounds to every connection made with the context (to be called before the first
// connection). Starts the watchdog once per process.
void bound_requests(SSL_CTX* ctx);

// The request's head is in (called as the service starts on it): no deadline while the service
// decides what to do with it (a test's injected delay, say).
void request_head_read(const SSL* ssl);

// The request has a body still to read: its reading and the answer get kBodyDeadline.
void request_body_expected(const SSL* ssl);

// The service answers the request: the next request's count of bytes and its deadline start
// at its first record. (Not on every record the service writes: a client can make it write,
// e.g. a key update, without asking anything.)
void request_answered(const SSL* ssl);

// Lets the connection read `bytes` more for the request being handled (a body that httplib
// reads past before it answers 413).
void allow_request_bytes(const SSL* ssl, std::size_t bytes);

}  // namespace localservice
