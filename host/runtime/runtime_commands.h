// How the host itself talks to the service about the guarded timer: heartbeats and stops, each
// outcome emitted to the page as one "timer-runtime-event".
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session.h"
#include "service/http_client.h"
#include "shell/shell.h"

namespace hourglade {

inline constexpr std::string_view kRuntimeEvent = "timer-runtime-event";

void post_runtime_command(Shell& app, SharedSession& session, HttpClient& client,
                          const CommandContext& context, std::string_view kind,
                          std::string_view path, const nlohmann::json& body);
bool runtime_response_clears_timer(std::string_view kind, long status, const nlohmann::json& body);
void stop_active(Shell& app, SharedSession& session, HttpClient& client, std::string_view reason,
                 std::optional<std::uint64_t> idle_seconds);
void heartbeat(Shell& app, SharedSession& session, HttpClient& client,
               const CommandContext& context);

// The tray's stop: spawns a task with a new 10 s client and stops with the reason "user".
void spawn_tray_stop(Shell& app, std::shared_ptr<SharedSession> session);
// The stop on quit: spawns a task with a new 3 s client, stops with the reason "exit", then
// asks the application to exit with status 0.
void spawn_quit_stop(Shell& app, std::shared_ptr<SharedSession> session);

}  // namespace hourglade
