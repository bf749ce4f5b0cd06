// What the route handlers share: the service context, JSON answers, problem bodies and the
// checks of request bodies.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "options.h"
#include "store.h"

namespace localservice {

using nlohmann::json;

struct Context {
  Options options;
  Store* store = nullptr;
  std::string jwt_secret;
  std::string issuer;  // https://localhost:PORT/auth/v1
};

void send_json(httplib::Response& res, int status, const json& body);
// A failed answer: {"code", "detail"} plus any extra members.
void send_problem(httplib::Response& res, int status, const std::string& code,
                  const std::string& detail, const json& extra = json::object());

// Reads the body as a JSON object; on failure answers 400 and gives nothing.
std::optional<json> read_json_object(const httplib::Request& req, httplib::Response& res);

// Field checks. Each gives an error detail, or nothing when the field is acceptable.
// A required string: present, a string, 1..max_length bytes.
std::optional<std::string> required_string(const json& body, const char* name,
                                           std::size_t max_length, std::string& out);
// A string or null; an absent member counts as null.
std::optional<std::string> nullable_string(const json& body, const char* name,
                                           std::size_t max_length, std::optional<std::string>& out);

std::string bearer_token(const httplib::Request& req);

}  // namespace localservice
