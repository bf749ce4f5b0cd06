// The HTTP layer around the routes: CORS for the allowed origins, the auth public-key check,
// fault injection, the request log, problem bodies for every refusal, and the legal pages.
#pragma once

#include <fstream>
#include <mutex>

#include "http_util.h"

namespace localservice {

// Appends one JSON line per request, with secrets redacted.
class RequestLog {
 public:
  bool open(const std::filesystem::path& file);
  void write(const httplib::Request& req, const httplib::Response& res);

 private:
  std::mutex mutex_;
  std::ofstream out_;
};

// Redacts secret members (passwords, tokens, codes) of a JSON value; a part nested deeper
// than kMaxLoggedDepth is redacted whole.
// Bodies nested deeper than this are logged with the deeper part redacted.
inline constexpr std::size_t kMaxLoggedDepth = 32;

json redact_secrets(json value);

// Sets up every handler and route on one server (called for each listening address).
void configure_server(httplib::Server& server, Context& ctx, RequestLog* log);

}  // namespace localservice
