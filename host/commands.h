// The five host commands and their dispatcher.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "shell/shell.h"

namespace hourglade {

// Runs a host command; nullopt when the name is none of the five.
std::optional<Result<nlohmann::json>> dispatch_command(Shell& app, std::string_view command,
                                                       const nlohmann::json& args);

}  // namespace hourglade
