/*
 * Turns one POST to the service into a status and a JSON body, whatever happens on the way.
 * post_service_json sends the text and answer_outcome maps what arrived, with parse_answer_body
 * repairing the bytes, measuring the nesting and parsing, in that order. Failures become small
 * problem objects in the same outcome type, so a caller reads one shape. The functions keep no
 * state between calls.
 */
#include "service/service_api.h"

#include <algorithm>

#include "build_constants.h"

namespace hourglade {

HeaderList service_request_headers(std::string_view access_token, std::string_view device_id) {
  // Token and id are copied as given. The libcurl client's post() refuses control characters in
  // them, which then surfaces as network_unavailable.
  return {
      {"Authorization", "Bearer " + std::string(access_token)},
      {"X-Hourglade-Device-Id", std::string(device_id)},
      {"X-Hourglade-App-Version", std::string(build::kVersion)},
      {"Content-Type", "application/json"},
  };
}

AnswerJson host_problem(std::string_view code) {
  return AnswerJson{{"code", code}};
}

std::string replace_invalid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte.
    std::size_t length = 0;
    // The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and code points above
    // U+10FFFF (F4).
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // A stray continuation byte, C0, C1 or F5 and above cannot start a sequence, so just that byte
    // is replaced.
    if (length == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete or broken sequence becomes one U+FFFD.
    std::size_t taken = 1;
    // The byte that breaks a sequence is not consumed: E2 82 41 takes two bytes, gives one U+FFFD,
    // then reads 41 as "A".
    while (taken < length && i + taken < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + taken]);
      const unsigned char lo = taken == 1 ? low : 0x80;
      const unsigned char hi = taken == 1 ? high : 0xBF;
      if (next < lo || next > hi) break;
      ++taken;
    }
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

// Bracket kinds are not matched, since the parser judges syntax later: [{"a":"]"}] gives 2.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) return deepest;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<AnswerJson> parse_answer_body(std::string_view bytes) {
  const std::string text = replace_invalid_utf8(bytes);
  // Depth 64 is still parsed; 65 is refused.
  if (json_nesting_depth(text, kMaxAnswerDepth) > kMaxAnswerDepth) return std::nullopt;
  // With exceptions off, a syntax error yields a discarded value, tested next.
  auto value = AnswerJson::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

ServiceOutcome answer_outcome(const HttpResponse& answer) {
  const auto status = static_cast<std::uint16_t>(answer.status);
  // A body that could not be read in full counts as the empty text, which is not JSON.
  auto parsed = parse_answer_body(answer.body_complete ? std::string_view(answer.body) : "");
  if (!parsed) return {status, host_problem(kInvalidServerResponse)};
  return {status, std::move(*parsed)};
}

ServiceOutcome post_service_json(HttpClient& client, const std::string& url,
                                 const HeaderList& headers, const nlohmann::json& body) {
  // nlohmann's object keeps its keys sorted by byte, which is the order the service gets.
  const std::string text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto answer = client.post(url, headers, text);
  // The client's error text is dropped here; status 0 tells this case from an HTTP answer.
  if (!answer) return {0, host_problem(kNetworkUnavailable)};
  return answer_outcome(*answer);
}

}  // namespace hourglade
