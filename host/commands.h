// The five host commands and their dispatcher.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.h"

namespace hourglade {

inline constexpr std::string_view kRefreshTokenEmpty = "Refresh token is empty";
inline constexpr std::string_view kOriginInvalid = "Timer API origin is invalid";
inline constexpr std::string_view kOriginHasExtras =
    "Timer API origin must not contain credentials, a path, query, or fragment";
inline constexpr std::string_view kOriginNotTrusted = "Timer API origin is not trusted";

// Runs a host command; nullopt when the name is none of the five.
std::optional<Result<nlohmann::json>> dispatch_command(Shell& app, std::string_view command,
                                                       const nlohmann::json& args);

// The shell's error for a missing or ill-typed argument; it names the argument and the command.
Error argument_error(std::string_view argument, std::string_view command, std::string_view what);

// An absolute URL as the WHATWG URL parser reads it, reduced to what the origin check needs.
// Path segments are kept as parsed (not percent-encoded again); `path` is "/"-joined.
struct ParsedUrl {
  std::string scheme;    // lower case
  std::string username;  // empty when none
  std::optional<std::string> password;
  std::optional<std::string> host;  // domain (lower case), IPv4 dotted, or IPv6 in brackets
  std::optional<std::uint16_t> port;  // none for the scheme's default port
  std::string path;                   // "/" for "https://h" and "https://h/"
  std::optional<std::string> query;     // "" for a bare "?"
  std::optional<std::string> fragment;  // "" for a bare "#"
};

// Parses an absolute URL (no base). nullopt when the WHATWG parser would fail.
std::optional<ParsedUrl> parse_absolute_url(std::string_view input);

// configure_runtime's check of `apiBaseUrl` against the trusted origin: the trimmed origin text
// (Unicode white space and every trailing "/" removed) when it is the trusted origin, else the
// message of the first failing step.
Result<std::string> check_api_origin(std::string_view api_base_url,
                                     std::string_view trusted_origin);

}  // namespace hourglade
