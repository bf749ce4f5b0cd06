// A small HTTPS client: POST with headers and a JSON body, a total time-out per client, the
// status and the whole body of the answer. One client keeps its connection for reuse; a client
// is used by one thread at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.h"

namespace hourglade {

struct HttpResponse {
  long status = 0;
  std::string body;         // whatever arrived, possibly partial
  bool body_complete = true;  // false when reading the body failed (e.g. time-out mid-body)
};

// nullopt error text means no answer came at all (connection, TLS, time-out before a status,
// a request that could not be built).
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual Result<HttpResponse> post(const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body) = 0;
};

// Builds the libcurl client with a total time-out. Fails when the client cannot be built.
Result<std::unique_ptr<HttpClient>> make_http_client(std::chrono::milliseconds total_timeout);

}  // namespace hourglade
