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

// The commands that go to the keyring, which may wait on an unlock prompt; the others never wait.
bool command_waits_on_keyring(std::string_view command);

// The shell's error for a missing or ill-typed argument; it names the argument and the command.
Error argument_error(std::string_view argument, std::string_view command, std::string_view what);

// configure_runtime's check of `apiBaseUrl` against the trusted origin: the trimmed origin text
// (Unicode white space and every trailing "/" removed) when it is the trusted origin, else the
// message of the first failing step.
Result<std::string> check_api_origin(std::string_view api_base_url,
                                     std::string_view trusted_origin);

}  // namespace hourglade
