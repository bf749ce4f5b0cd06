// The host's side of the service API: the two paths it posts to, the headers of every request,
// and how an answer (or the lack of one) becomes the status and body reported to the page.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "service/http_client.h"

namespace hourglade {

inline constexpr std::string_view kHeartbeatPath = "/api/v1/timer/heartbeat";
inline constexpr std::string_view kStopPath = "/api/v1/timer/stop";
inline constexpr std::string_view kNetworkUnavailable = "network_unavailable";
inline constexpr std::string_view kInvalidServerResponse = "invalid_server_response";
inline constexpr std::string_view kTimerChanged = "timer_changed";

// An answer's body keeps its keys in the order the service sent them.
using AnswerJson = nlohmann::ordered_json;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Authorization, X-Hourglade-Device-Id, X-Hourglade-App-Version and Content-Type.
HeaderList service_request_headers(std::string_view access_token, std::string_view device_id);

// A problem object of the host's own: {"code": code}.
AnswerJson host_problem(std::string_view code);

// The answers the host reads are a few levels deep; anything nested deeper than this is not an
// answer of the service and is refused before it is parsed, so that no later copy or
// serialisation recurses without bound.
inline constexpr std::size_t kMaxAnswerDepth = 64;

struct ServiceOutcome {
  std::uint16_t status = 0;
  AnswerJson body;
};

// Posts a JSON body (keys in ascending byte order) and turns the result into the reported
// outcome: no answer is status 0 with "network_unavailable"; an answer whose body cannot be
// read in full (including one past the client's size bound) or is not JSON is its status with
// "invalid_server_response".
ServiceOutcome post_service_json(HttpClient& client, const std::string& url,
                                 const HeaderList& headers, const nlohmann::json& body);
// The outcome of an answer that arrived (status and body bytes, complete or not).
ServiceOutcome answer_outcome(const HttpResponse& answer);

// The answer's body as JSON, keys in the order received: bytes that are not valid UTF-8 become
// U+FFFD first; text that is not JSON, or nests arrays and objects deeper than
// kMaxAnswerDepth, gives nothing.
std::optional<AnswerJson> parse_answer_body(std::string_view bytes);

// The deepest nesting of arrays and objects in JSON text (brackets inside strings do not
// count); stops counting once it passes `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Replaces every byte sequence that is not valid UTF-8 by U+FFFD.
std::string replace_invalid_utf8(std::string_view bytes);

}  // namespace hourglade
