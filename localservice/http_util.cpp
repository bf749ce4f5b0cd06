/*
 * Builds JSON answers and checks request input for the route handlers. Failures to read a body are
 * answered here through send_problem, while the field checks only return a sentence and leave the
 * answer to their caller. For those checks an empty optional means success.
 */
#include "http_util.h"

namespace localservice {

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

void send_problem(httplib::Response& res, int status, const std::string& code,
                  const std::string& detail, const json& extra) {
  // The fixed members are written after the extra ones, so an extra "code" or "detail" is
  // overwritten. An extra that is not an object is dropped.
  json body = extra.is_object() ? extra : json::object();
  body["code"] = code;
  body["detail"] = detail;
  send_json(res, status, body);
}

std::optional<json> read_json_object(const httplib::Request& req, httplib::Response& res) {
  // With exceptions turned off, bad input, including an empty body, comes back as a discarded
  // value.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    send_problem(res, 400, "invalid_json", "The request body is not valid JSON.");
    return std::nullopt;
  }
  if (!body.is_object()) {
    send_problem(res, 400, "invalid_json", "The request body must be a JSON object.");
    return std::nullopt;
  }
  return body;
}

std::optional<std::string> required_string(const json& body, const char* name,
                                           std::size_t max_length, std::string& out) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::string(name) + " is required.";
  if (!it->is_string()) return std::string(name) + " must be a string.";
  // out is filled before the length checks, so it may hold a refused value; use it only when
  // nothing is returned. The limit counts bytes, so "é" in UTF-8 counts as 2.
  out = it->get<std::string>();
  if (out.empty()) return std::string(name) + " must not be empty.";
  if (out.size() > max_length) return std::string(name) + " is too long.";
  return std::nullopt;
}

std::optional<std::string> nullable_string(const json& body, const char* name,
                                           std::size_t max_length,
                                           std::optional<std::string>& out) {
  // Resetting first means absent, null and refused members all leave out empty. An empty string is
  // accepted and stays distinct from null.
  out.reset();
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::string(name) + " must be a string or null.";
  if (it->get_ref<const std::string&>().size() > max_length) {
    return std::string(name) + " is too long.";
  }
  out = it->get<std::string>();
  return std::nullopt;
}

std::string bearer_token(const httplib::Request& req) {
  std::string value = req.get_header_value("Authorization");
  static const std::string prefix = "Bearer ";
  if (value.size() <= prefix.size()) return {};
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // The scheme is compared without regard to case, so "bearer x" also gives "x". The casts keep
    // tolower's argument non-negative, as it requires.
    if (std::tolower(static_cast<unsigned char>(value[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return {};
    }
  }
  return value.substr(prefix.size());
}

}  // namespace localservice
