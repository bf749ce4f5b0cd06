// How the host itself talks to the service about the guarded timer: heartbeats and stops, each
// outcome emitted to the page as one "timer-runtime-event".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session.h"
#include "service/http_client.h"
#include "service/service_api.h"
#include "shell/shell.h"

namespace hourglade {

inline constexpr std::string_view kRuntimeEvent = "timer-runtime-event";
inline constexpr std::string_view kHttpClientFailure = "HTTP client should initialize";

// Builds the HTTPS client of a task; when that fails, writes "HTTP client should initialize" to
// the standard error stream and gives none, which ends the task.
std::unique_ptr<HttpClient> task_http_client(std::chrono::milliseconds timeout);

void post_runtime_command(Shell& app, SharedSession& session, HttpClient& client,
                          const CommandContext& context, std::string_view kind,
                          std::string_view path, const nlohmann::json& body);
bool runtime_response_clears_timer(std::string_view kind, long status, const AnswerJson& body);
// A heartbeat the service took with the timer still running (and that did not end the timer
// by its code): the page has nothing to do about it, so while the window is hidden it is not
// handed over (that would wake the page's process every 30 s for nothing).
bool runtime_response_is_routine(std::string_view kind, long status, const AnswerJson& body);
void stop_active(Shell& app, SharedSession& session, HttpClient& client, std::string_view reason,
                 std::optional<std::uint64_t> idle_seconds);
void heartbeat(Shell& app, SharedSession& session, HttpClient& client,
               const CommandContext& context);

// The body of a stop, keys in ascending byte order; idleSeconds (capped at 86400) only when
// given.
nlohmann::json stop_body(const CommandContext& context, std::string_view reason,
                         std::optional<std::uint64_t> idle_seconds, std::string operation_id);

inline constexpr std::chrono::milliseconds kTrayStopTimeout{10'000};
inline constexpr std::chrono::milliseconds kQuitStopTimeout{3'000};

// The tray's stop: spawns a task with a new 10 s client and stops with the reason "user".
void spawn_tray_stop(Shell& app, std::shared_ptr<SharedSession> session);
// The stop on quit: spawns a task with a new 3 s client, stops with the reason "exit", asks
// the application to exit with status 0 (the app's own request, which passes at once), then
// marks the stop over. The state must outlive the task (the shell keeps it for the life of the
// application).
void spawn_quit_stop(Shell& app, RuntimeState& state);

// The stop on quit with the given client: stops with the reason "exit", then asks the
// application to exit with status 0 whatever the outcome.
void stop_on_quit(Shell& app, SharedSession& session, HttpClient& client);

// The bodies of those two tasks, run on the calling thread. A client that cannot be built ends
// the task with "HTTP client should initialize" on the standard error stream.
void run_tray_stop(Shell& app, SharedSession& session,
                   std::chrono::milliseconds timeout = kTrayStopTimeout);
void run_quit_stop(Shell& app, RuntimeState& state,
                   std::chrono::milliseconds timeout = kQuitStopTimeout);

// For the run-event handler on an exit request: whether to hold it back. The first call of the
// process sets quit_in_progress, spawns the stop on quit and holds its request back. Later
// requests of the application (the user quitting again, the stop on quit's own exit) pass. The
// system's requests (a logout sends SIGTERM and SIGHUP in a row) are held back while the stop
// on quit is still on its way, so that only its own time-out can cut it short; once it is over
// they pass too.
bool begin_quit(Shell& app, RuntimeState& state, ExitOrigin origin = ExitOrigin::application);

}  // namespace hourglade
