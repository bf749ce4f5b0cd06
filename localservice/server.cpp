/*
 * Puts one shared path around the routes of an httplib server. Before routing, a request's head
 * deadline is cleared and before_routing either answers it or lets it through to a route. After
 * that, the error handler fills in error answers that have no body, and after_routing resets the
 * connection's bounds, adds the CORS headers, logs the request and may cut the connection. A
 * marker header on the response carries the drop-after decision from the first step to the last.
 * The handlers hold ctx by reference and log by pointer, so both must outlive the server.
 */
#include "server.h"

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <iostream>
#include <thread>
#include <vector>

#include "api.h"
#include "auth.h"
#include "connection_workers.h"
#include "request_bound.h"

namespace localservice {

namespace {

// Must stay below kMaxRequestBytes (98,304), which counts head, body and TLS record headers
// together: a full body of 65,536 bytes leaves 32,768 for the rest.
constexpr std::size_t kMaxBody = 64 * 1024;
// Declared lengths from 65,537 to 1,048,576 bytes are read past and then answered 413; above that,
// before_routing answers without reading the body.
constexpr std::size_t kMaxSkippedBody = 1024 * 1024;
// Far more header fields than a browser or libcurl sends; the bytes of a whole request are
// bounded below httplib (request_bound.h).
constexpr std::size_t kMaxHeaderFields = 100;
// Longer than the 30 s between heartbeats, which leaves 10 s for a late one before its connection
// is closed.
constexpr time_t kKeepAliveSeconds = 40;
// Set on the response by before_routing and looked for in after_routing, so the route does its
// work in full but the client gets no answer.
constexpr const char* kDropAfterMarker = "X-Localservice-Drop-After";
constexpr const char* kAllowedHeaders =
    "authorization, content-type, x-hourglade-device-id, x-hourglade-app-version, apikey, "
    "x-client-info, x-supabase-api-version";

bool origin_allowed(const Context& ctx, const std::string& origin) {
  const auto& list = ctx.options.allowed_origins;
  return !origin.empty() && std::find(list.begin(), list.end(), origin) != list.end();
}

// Closes the connection under the request so the client gets no answer at all.
void drop_connection(const httplib::Request& req) {
  // Shuts the socket but does not close it: the descriptor still belongs to httplib, which closes
  // it when the connection's work ends.
  if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
}

// The header fields the client sent: httplib adds the connection's addresses to them.
std::size_t client_header_fields(const httplib::Request& req) {
  // The headers are a multimap, so a repeated field counts each time it is sent. With httplib's
  // four added, a size of 104 gives 100, which is still accepted.
  std::size_t count = req.headers.size();
  for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    count -= req.headers.count(added);
  }
  return count;
}

// The Content-Length as a number; 0 when absent or not a number (httplib refuses those).
std::uint64_t declared_body_length(const httplib::Request& req) {
  const std::string text = req.get_header_value("Content-Length");
  std::uint64_t length = 0;
  // The parse must use up the whole text: "12abc" stops after 12 and gives 0, as do an empty text
  // and a number too large for 64 bits.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  return error == std::errc() && end == text.data() + text.size() ? length : 0;
}

// Gives the first rule, in list order, that matches and still has uses left. The pointer leads
// into ctx.options.faults, so that list must not change while requests run.
const FaultRule* matching_fault(Context& ctx, const httplib::Request& req) {
  for (auto& rule : ctx.options.faults) {
    if (!rule.matches(req.method, req.path, req.params)) continue;
    // A negative times means no limit. fetch_add gives the count before this use and hands
    // concurrent requests different numbers: with times at 2, the uses that get 0 and 1 apply, and
    // the one that gets 2 moves on to later rules.
    if (rule.times >= 0 && rule.used->fetch_add(1) >= rule.times) continue;
    return &rule;
  }
  return nullptr;
}

// Codes for statuses that httplib may set by itself as well as those sent here. A status without a
// case, such as 416, becomes request_refused, and one such as 503 internal_error.
std::string problem_code_for(int status) {
  switch (status) {
    case 400:
      return "bad_request";
    case 404:
      return "not_found";
    case 405:
      return "method_not_allowed";
    case 413:
      return "payload_too_large";
    case 414:
      return "uri_too_long";
    case 431:
      return "too_many_headers";
    default:
      return status >= 500 ? "internal_error" : "request_refused";
  }
}

// 400 and 405 have a code of their own above but share the general text here.
std::string problem_detail_for(int status) {
  switch (status) {
    case 404:
      return "There is nothing at this address.";
    case 413:
      return "The request body is too large.";
    case 414:
      return "The request address is too long.";
    case 431:
      return "The request has too many header fields.";
    default:
      return status >= 500 ? "The service could not handle this request."
                           : "The request was refused.";
  }
}

// Handled means res already holds the answer and no route runs; Unhandled lets routing go on. The
// order matters: refusals for size and preflight answers come before the fault rules, so they do
// not use up a rule's count, and an injected fault comes before the public-key check.
httplib::Server::HandlerResponse before_routing(Context& ctx, const httplib::Request& req,
                                                httplib::Response& res) {
  if (client_header_fields(req) > kMaxHeaderFields) {
    send_problem(res, 431, problem_code_for(431), problem_detail_for(431));
    return httplib::Server::HandlerResponse::Handled;
  }
  if (req.method == "OPTIONS") {
    const std::string origin = req.get_header_value("Origin");
    if (!origin_allowed(ctx, origin)) {
      send_problem(res, 403, "origin_not_allowed", "This origin may not call the service.");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The preflight answer still lacks Access-Control-Allow-Origin here; after_routing adds it, as
    // for other answers.
    res.status = 204;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", kAllowedHeaders);
    res.set_header("Access-Control-Max-Age", "600");
    return httplib::Server::HandlerResponse::Handled;
  }
  // Both clients send a length; a chunked body would be read whole before any size check.
  if (req.has_header("Transfer-Encoding")) {
    send_problem(res, 411, "length_required", "The request must give its length.");
    return httplib::Server::HandlerResponse::Handled;
  }
  // httplib reads past a body over the limit and then answers 413, so a client that reads
  // only once it has sent everything gets the answer; the connection may read that body. A
  // body declared larger still is refused unread.
  if (const std::uint64_t declared = declared_body_length(req); declared > kMaxBody) {
    // Such a body gets no byte allowance, and the pre-routing handler marks the connection to be
    // closed because the body stays unread.
    if (declared > kMaxSkippedBody) {
      send_problem(res, 413, problem_code_for(413), problem_detail_for(413));
      return httplib::Server::HandlerResponse::Handled;
    }
    // Raises the bound for this request alone: a declared 200,000 bytes allows 298,304 in all.
    // request_answered sets the count back to zero.
    if (req.ssl) allow_request_bytes(req.ssl, declared);
  }
  if (const FaultRule* fault = matching_fault(ctx, req)) {
    // Sleeps on the connection's own thread, with no deadline running since request_head_read
    // cleared it. A rule with nothing but a delay then goes on to the route.
    if (fault->delay_ms > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(fault->delay_ms));
    if (fault->drop) {
      drop_connection(req);
      // The client does not see this status, but the request log records it.
      res.status = 503;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (fault->status != 0) {
      send_problem(res, fault->status, "injected_fault",
                   "The service failed on purpose (test fault).");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (fault->drop_after) res.set_header(kDropAfterMarker, "1");
  }
  if (auth_path_needs_public_key(req.path) && !has_public_key(ctx, req)) {
    res.set_header("X-Supabase-Api-Version", "2024-01-01");
    // This answer has its own JSON shape, with code, error_code and message, instead of the
    // problem body used for the other refusals.
    send_json(
        res, 401,
        {{"code", "no_api_key"}, {"error_code", "no_api_key"}, {"message", "Invalid API key"}});
    return httplib::Server::HandlerResponse::Handled;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// httplib calls this just before it sends the response, for answers given in before_routing as
// well as those from routes.
void after_routing(Context& ctx, RequestLog* log, const httplib::Request& req,
                   httplib::Response& res) {
  // Ends the body deadline and zeroes the byte count, so what is read from here on belongs to the
  // next request.
  if (req.ssl) request_answered(req.ssl);
  const std::string origin = req.get_header_value("Origin");
  if (origin_allowed(ctx, origin)) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Access-Control-Expose-Headers", "X-Supabase-Api-Version");
  }
  // Set even for an origin that is not allowed, because the answer differs by origin and a cache
  // must not give one origin's copy to another.
  res.set_header("Vary", "Origin");
  if (log) log->write(req, res);
  // Comes after the log line, so a dropped request is still recorded with the status its route
  // gave.
  if (res.has_header(kDropAfterMarker)) drop_connection(req);
}

void legal_page(httplib::Server& server, const std::string& path, const std::string& title,
                const std::string& text) {
  // Title and text are copied into the handler, which outlives this call. They go into the page
  // unescaped, so they must be text that is valid as HTML.
  server.Get(path, [title, text](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", "default-src 'none'");
    res.set_content("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>" +
                        title + "</title></head><body><h1>" + title + "</h1><p>" + text +
                        "</p></body></html>",
                    "text/html; charset=utf-8");
  });
}

}  // namespace

namespace {

// The match is exact and case-sensitive, which is why tokens are listed in both spellings.
bool is_secret_key(std::string_view key) {
  static constexpr std::string_view secrets[] = {"password",      "refresh_token", "access_token",
                                                 "auth_code",     "code_verifier", "refreshToken",
                                                 "accessToken"};
  return std::find(std::begin(secrets), std::end(secrets), key) != std::end(secrets);
}

// In place, one visit per value; a subtree below the depth bound is replaced whole, since what
// it holds is not looked at.
void redact_in_place(json& value, std::size_t depth) {
  if (!value.is_object() && !value.is_array()) return;
  // The root has depth 0, so 32 nested arrays are kept and a 33rd, at depth 32, is replaced. This
  // also limits the recursion on a deeply nested body.
  if (depth >= kMaxLoggedDepth) {
    value = "[redacted]";
    return;
  }
  if (value.is_array()) {
    for (auto& item : value) redact_in_place(item, depth + 1);
    return;
  }
  for (auto& [key, member] : value.items()) {
    if (is_secret_key(key)) {
      // Replaced whatever its type, so an object or array under a secret name is not searched
      // further.
      member = "[redacted]";
    } else {
      redact_in_place(member, depth + 1);
    }
  }
}

}  // namespace

json redact_secrets(json value) {
  redact_in_place(value, 0);
  return value;
}

// Appends, so lines from earlier runs stay. False means the file could not be opened.
bool RequestLog::open(const std::filesystem::path& file) {
  out_.open(file, std::ios::app);
  return static_cast<bool>(out_);
}

void RequestLog::write(const httplib::Request& req, const httplib::Response& res) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    std::string key = name;
    // The unsigned char parameter matters: std::tolower is undefined for the negative values that
    // plain char can give for bytes above 127.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
        key == "local_port") {
      continue;
    }
    const bool secret = key == "authorization" || key == "apikey" || key == "cookie";
    headers[key] = secret ? std::string("[redacted]") : value;
  }
  json query = json::object();
  // A target without '?' logs an empty query, even when httplib has put the fields of a
  // form-encoded body into params.
  if (req.target.find('?') != std::string::npos) {
    for (const auto& [name, value] : req.params) query[name] = value;
  }
  // The client's port tells tests which requests shared one connection.
  json entry{{"method", req.method},          {"path", req.path},   {"query", query},
             {"remotePort", req.remote_port}, {"headers", headers}, {"status", res.status}};
  // With exceptions off, text that is not JSON gives a discarded value instead of throwing. An
  // empty body is discarded too, so it is tested first: it logs null alone, while "abc" logs null
  // with bodyBytes 3.
  json body = json::parse(req.body, nullptr, false);
  if (req.body.empty()) {
    entry["body"] = nullptr;
  } else if (body.is_discarded()) {
    entry["body"] = nullptr;
    entry["bodyBytes"] = req.body.size();
  } else {
    entry["body"] = redact_secrets(std::move(body));
  }
  // The entry is built before the lock is taken, so threads wait for each other just for the write
  // and lines do not mix.
  std::lock_guard lock(mutex_);
  // The replace handler puts a substitute character for invalid UTF-8, which a client can send in
  // a header; the default would throw. The indent of -1 keeps the entry on one line.
  out_ << entry.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
  out_.flush();
}

void configure_server(httplib::Server& server, Context& ctx, RequestLog* log) {
  // httplib takes ownership of the queue and deletes it when listening ends.
  server.new_task_queue = [] { return new ConnectionWorkers; };
  server.set_payload_max_length(kMaxBody);
  server.set_tcp_nodelay(true);
  // Kept-alive connections: the host's heartbeats, 30 s apart, reuse one connection; a
  // connection idle for longer is closed.
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_pre_routing_handler([&ctx](const httplib::Request& req, httplib::Response& res) {
    // Must come before before_routing, whose injected delay would otherwise run under the head
    // deadline.
    if (req.ssl) request_head_read(req.ssl);
    auto result = before_routing(ctx, req, res);
    // "Content-Length: 0" means nothing is left to read, so an early answer to such a request can
    // keep its connection.
    const bool has_body =
        (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
        req.has_header("Transfer-Encoding");
    if (result == httplib::Server::HandlerResponse::Handled && has_body) {
      // An answer given here leaves the request body unread on the connection, so the
      // connection must not carry another request.
      res.set_header("Connection", "close");
    } else if (has_body && req.ssl) {
      request_body_expected(req.ssl);
    }
    return result;
  });
  server.set_post_routing_handler([&ctx, log](const httplib::Request& req, httplib::Response& res) {
    after_routing(ctx, log, req, res);
  });
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A body is already there when a route or send_problem wrote the error. The rest are bare
        // statuses, such as httplib's 404 for an unknown path.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        send_problem(res, res.status, problem_code_for(res.status), problem_detail_for(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr error) {
        try {
          // Rethrowing is the way to reach the exception's type and message. The message goes to
          // stderr, and the client gets a fixed text without internal details.
          if (error) std::rethrow_exception(error);
        } catch (const std::exception& e) {
          std::cerr << "error handling " << req.method << " " << req.path << ": " << e.what()
                    << std::endl;
        } catch (...) {
          std::cerr << "error handling " << req.method << " " << req.path << std::endl;
        }
        send_problem(res, 500, "internal_error", "The service could not handle this request.");
      });
  register_auth_routes(server, ctx);
  register_api_routes(server, ctx);
  legal_page(server, "/privacy", "Privacy",
             "This local reference service keeps its data on this computer only.");
  legal_page(server, "/terms", "Terms",
             "This local reference service is for development and tests.");
  legal_page(server, "/support", "Support", "See localservice/README.md in the repository.");
}

}  // namespace localservice
