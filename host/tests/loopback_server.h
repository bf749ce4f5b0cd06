// A tiny HTTP/1.1 server on 127.0.0.1 that a test scripts answer by answer: exact bytes back,
// a delay before answering, a stall in the middle of the body, or a dropped connection. It
// records every request as it arrived (head and body bytes) and counts connections and TLS
// handshakes. With a TestCertificates it speaks TLS with a certificate from a CA made in the
// test.
#pragma once

#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace hourglade::testing {

// A plain value built with aggregate initialisation in LoopbackServer::serve. Copies are what
// tests get back, so they stay valid after the connection or the server is gone.
struct ReceivedRequest {
  std::string head;  // request line and headers, exactly as sent, without the blank line
  std::string body;
  int connection = 0;  // 1-based number of the connection it came on

  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
  // Header lines after the request line, in the order sent.
  std::vector<std::string> header_lines() const {
    // For the head "GET / HTTP/1.1\r\nHost: a\r\nX: b", start begins at 14, moves to 16 and finds
    // end at 23, giving "Host: a". The next search finds no line break, so "X: b" is taken to the
    // end of the string and the npos ends the loop. A head without headers gives an empty list.
    std::vector<std::string> lines;
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
      start += 2;
      const std::size_t end = head.find("\r\n", start);
      lines.push_back(head.substr(start, end == std::string::npos ? end : end - start));
      start = end;
    }
    return lines;
  }
};

struct ScriptedReply {
  std::string bytes;                        // sent as they are
  std::chrono::milliseconds delay{0};       // before the first byte
  // The default npos means no stall. A set value must not exceed bytes.size(), because serve
  // passes it to substr, which throws beyond the end.
  std::size_t stall_at = std::string::npos;  // send bytes[0, stall_at), then stall
  std::chrono::milliseconds stall{0};
  bool drop = false;  // close the connection instead of answering
};

inline ScriptedReply http_reply(int status, std::string body,
                                std::string content_type = "application/json") {
  std::string bytes = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  // A 204 answer carries no content headers, so the body passed with it should be empty: it is
  // still appended below, and a client would take those bytes for the start of the next answer.
  if (status != 204) {
    bytes += "Content-Type: " + content_type + "\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
  }
  bytes += "\r\n" + body;
  // Fills bytes alone; delay, stall and drop keep their defaults, and a test sets them on the
  // returned value.
  return {std::move(bytes)};
}

// A CA and a server certificate for 127.0.0.1 and localhost signed by it, made in memory.
class TestCertificates {
 public:
  explicit TestCertificates(std::string server_names = "DNS:localhost,IP:127.0.0.1")
      : server_names_(std::move(server_names)) {
    ca_key_ = EVP_EC_gen("P-256");
    server_key_ = EVP_EC_gen("P-256");
    if (!ca_key_ || !server_key_) throw std::runtime_error("key generation failed");
    // The CA has to exist first, as the server certificate takes its issuer name and authority key
    // identifier from it. The null issuer makes the CA self-signed.
    ca_ = make_cert(ca_key_, nullptr, ca_key_, "Hourglade Test CA", nullptr);
    server_ = make_cert(server_key_, ca_, ca_key_, "localhost", server_names_.c_str());
  }
  ~TestCertificates() {
    X509_free(server_);
    X509_free(ca_);
    EVP_PKEY_free(server_key_);
    EVP_PKEY_free(ca_key_);
  }
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

  void write_ca_pem(const std::filesystem::path& file) const {
    std::filesystem::create_directories(file.parent_path());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_);
    char* data = nullptr;
    // data points into the BIO's own buffer, so the BIO may be freed only after the file has been
    // written.
    const long size = BIO_get_mem_data(bio, &data);
    std::ofstream(file, std::ios::binary).write(data, size);
    BIO_free(bio);
  }
  // The caller owns the returned context. OpenSSL takes its own references to the certificate and
  // key, so the context stays usable after this object is destroyed.
  SSL_CTX* make_server_context() const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx, server_);
    SSL_CTX_use_PrivateKey(ctx, server_key_);
    return ctx;
  }

 private:
  static void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // With no issuer the certificate is its own issuer, which is how the CA gets its extensions.
    X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("certificate extension failed");
    // X509_add_ext stores a copy, so the extension made here is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // A CA certificate when server_names is null, else a server certificate for those names.
  static X509* make_cert(EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, const char* cn,
                         const char* server_names) {
    // Shared by the whole process, so certificates from several TestCertificates objects have
    // different serial numbers even though their CAs share one name.
    static std::atomic<long> serial{1};
    X509* cert = X509_new();
    // The encoded value 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    // Valid from one hour ago until one day ahead, so a small clock difference does not reject a
    // fresh certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    // This pointer belongs to the certificate: adding an entry changes the subject in place, and
    // the name must not be freed.
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    // The "hash" value is computed from the certificate's public key, so the key must be set
    // before this. The CA's identifier is also what "keyid" copies into the server certificate
    // below.
    add_ext(cert, issuer, NID_subject_key_identifier, "hash");
    if (!server_names) {
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
      add_ext(cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add_ext(cert, issuer, NID_authority_key_identifier, "keyid");
      add_ext(cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
      add_ext(cert, issuer, NID_subject_alt_name, server_names);
      add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers all the fields and extensions set above.
    if (!X509_sign(cert, issuer_key, EVP_sha256())) throw std::runtime_error("signing failed");
    return cert;
  }

  std::string server_names_;
  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* ca_ = nullptr;
  X509* server_ = nullptr;
};

// Runs one accepting thread plus one worker thread per connection. mutex_ guards the stop flag,
// the open sockets, the worker list, the recorded requests and the counters. The handler runs on
// worker threads without that lock, so it may call requests(), but with several connections it can
// run concurrently and must protect its own state. It must not call stop(), which would wait for
// the very thread it runs on.
class LoopbackServer {
 public:
  using Handler = std::function<ScriptedReply(const ReceivedRequest&)>;

  explicit LoopbackServer(Handler handler, const TestCertificates* tls = nullptr)
      : handler_(std::move(handler)) {
    if (tls) ssl_ctx_ = tls->make_server_context();
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, so the kernel picks a free one; getsockname below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, since the thread uses the listener and the TLS context straight away.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Ends blocked reads, writes and waits, then joins every thread before releasing the TLS context
  // they use. A repeated call returns at once, so a test may stop the server before the destructor
  // does.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      // Shutting a socket down wakes a worker blocked on it but leaves the descriptor open; the
      // worker closes it itself in finish.
      for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    wake_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    // Once the acceptor has ended, no new worker can be added, so the list taken below is
    // complete.
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mutex_);
      // The threads are moved out so that they are joined without the lock, which each worker
      // needs in finish.
      workers.swap(workers_);
    }
    for (auto& worker : workers) worker.join();
    if (ssl_ctx_) SSL_CTX_free(ssl_ctx_);
    ssl_ctx_ = nullptr;
  }

  int port() const { return port_; }
  std::string origin() const {
    return std::string(ssl_ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::vector<ReceivedRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() {
    std::lock_guard lock(mutex_);
    return connections_;
  }
  int handshakes() {
    std::lock_guard lock(mutex_);
    return handshakes_;
  }

 private:
  // One connection's byte stream, plain or TLS.
  struct Stream {
    int fd;
    SSL* ssl = nullptr;
    long read(char* buffer, int size) {
      return ssl ? SSL_read(ssl, buffer, size) : ::recv(fd, buffer, static_cast<size_t>(size), 0);
    }
    // Loops because one call may send part of the bytes; false means the connection is no longer
    // usable.
    bool write(std::string_view bytes) {
      while (!bytes.empty()) {
        const long sent = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                              : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
      }
      return true;
    }
  };

  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The flag is checked and the socket registered under one lock. A connection racing with
      // stop() is therefore either closed here or already in open_fds_ when stop() shuts those
      // down.
      std::lock_guard lock(mutex_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      const int number = ++connections_;
      open_fds_.push_back(fd);
      workers_.emplace_back([this, fd, number] { serve(fd, number); });
    }
  }

  // Waits for the given time unless the server stops first; false when it stopped.
  bool wait(std::chrono::milliseconds time) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, time, [this] { return stopping_; });
  }

  void serve(int fd, int number) {
    // A client that went away must not end the test process through a TLS write.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    Stream stream{fd};
    if (ssl_ctx_) {
      stream.ssl = SSL_new(ssl_ctx_);
      SSL_set_fd(stream.ssl, fd);
      if (SSL_accept(stream.ssl) == 1) {
        std::lock_guard lock(mutex_);
        ++handshakes_;
      } else {
        finish(stream);
        return;
      }
    }
    // Lives as long as the connection, since one read may bring more than one request.
    std::string buffer;
    char chunk[4096];
    for (;;) {
      // Read one request: head up to the blank line, then Content-Length bytes of body.
      std::size_t head_end;
      while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const long got = stream.read(chunk, sizeof chunk);
        if (got <= 0) return finish(stream);
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      ReceivedRequest request{buffer.substr(0, head_end), {}, number};
      const std::size_t length = content_length(request.head);
      // The 4 is the length of the blank-line marker; what remains is the start of the body.
      buffer.erase(0, head_end + 4);
      while (buffer.size() < length) {
        const long got = stream.read(chunk, sizeof chunk);
        if (got <= 0) return finish(stream);
        buffer.append(chunk, static_cast<std::size_t>(got));
      }
      request.body = buffer.substr(0, length);
      // Bytes past the body belong to the next request and are kept for the next round.
      buffer.erase(0, length);
      {
        std::lock_guard lock(mutex_);
        // Recorded before the handler runs, so even a request whose connection is then dropped is
        // counted.
        requests_.push_back(request);
      }
      const ScriptedReply reply = handler_(request);
      if (reply.drop) return finish(stream);
      if (reply.delay.count() > 0 && !wait(reply.delay)) return finish(stream);
      const std::string_view bytes(reply.bytes);
      // With 100 bytes and stall_at 40, bytes 0 to 39 go out, the stall passes, then 40 to 99
      // follow. If the server stops during the stall, the rest is never sent.
      if (reply.stall_at != std::string::npos) {
        if (!stream.write(bytes.substr(0, reply.stall_at)) || !wait(reply.stall)) {
          return finish(stream);
        }
        if (!stream.write(bytes.substr(reply.stall_at))) return finish(stream);
      } else if (!stream.write(bytes)) {
        return finish(stream);
      }
    }
  }

  void finish(Stream& stream) {
    if (stream.ssl) {
      SSL_shutdown(stream.ssl);
      SSL_free(stream.ssl);
    }
    std::lock_guard lock(mutex_);
    // Removed and closed under the same lock, so stop() cannot shut down a descriptor number that
    // has since been reused for something else.
    std::erase(open_fds_, stream.fd);
    ::close(stream.fd);
  }

  static std::size_t content_length(const std::string& head) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Searched in a lower-case copy because header names ignore case; the positions match those in
    // head. The leading line break keeps the match at the start of a header line.
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return 0;
    // 17 is the length of the search text: 2 for the line break, 14 for the name and 1 for the
    // colon. stoul skips the space that follows, and throws when no number is there.
    return std::stoul(head.substr(at + 17));
  }

  Handler handler_;
  SSL_CTX* ssl_ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> workers_;
  std::vector<ReceivedRequest> requests_;
  int connections_ = 0;
  int handshakes_ = 0;
};

// A loopback port with nothing listening on it (connections are refused).
inline int closed_loopback_port() {
  // The socket is bound so that the kernel assigns a port, but listen is never called, and closing
  // it gives the port back.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace hourglade::testing
