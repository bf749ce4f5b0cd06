// A small HTTPS client: POST with headers and a JSON body, a total time-out per client, the
// status and the whole body of the answer. One client keeps its connection for reuse; a client
// is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace hourglade {

// The most body bytes a client reads of one answer, far above any real answer of the service.
// Past it the client stops reading and reports the body as incomplete.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

struct HttpResponse {
  long status = 0;
  std::string body;         // whatever arrived, possibly partial
  bool body_complete = true;  // false when reading the body failed (time-out mid-body, too big)
};

// post() fails (the error text) when no answer came at all: connection, TLS, time-out before a
// status, a request that could not be built. The error text never contains header values.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> post(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body) = 0;
};

// Builds the libcurl client with a total time-out. Fails when the client cannot be built.
// The client verifies peers against the system store; plain HTTP is accepted for loopback
// hosts only. In builds that trust the local service's CA, a loopback request also trusts the
// CA file returned by local_ca_file().
Result<std::unique_ptr<HttpClient>> make_http_client(std::chrono::milliseconds total_timeout);

// "localhost", "127.0.0.1" or "::1" (bracketed or not).
bool is_loopback_host(std::string_view host);
// "$XDG_DATA_HOME/hourglade-local/ca.pem" (XDG_DATA_HOME defaulting to ~/.local/share) when
// that file exists, else the empty text.
std::string local_ca_file();

}  // namespace hourglade
