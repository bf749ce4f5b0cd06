/*
 * Sends the guarded timer's heartbeats and stops to the service and passes their outcomes to the
 * page. Both commands work from a snapshot of the session and meet in post_runtime_command, which
 * posts without holding the session's lock, clears an ended timer and then emits the event. The
 * tray and quit stops run as tasks with a client of their own, and two flags in RuntimeState
 * decide which exit requests wait for the quit stop.
 */
#include "runtime/runtime_commands.h"

#include <algorithm>
#include <cstdio>

#include "runtime/uuid.h"
#include "service/service_api.h"

namespace hourglade {

namespace {

constexpr std::uint64_t kMaxIdleSeconds = 86'400;

bool is_timer_changed(const AnswerJson& body) {
  if (!body.is_object()) return false;
  const auto it = body.find("code");
  return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == kTimerChanged;
}

// The returned view points into `body`, so it is valid only while that answer lives unchanged. A
// missing or wrongly typed key gives an empty view, which matches no outcome.
std::string_view heartbeat_outcome(const AnswerJson& body) {
  if (!body.is_object()) return {};
  const auto data = body.find("data");
  if (data == body.end() || !data->is_object()) return {};
  const auto outcome = data->find("outcome");
  if (outcome == data->end() || !outcome->is_string()) return {};
  return outcome->get_ref<const std::string&>();
}

bool heartbeat_outcome_ends_timer(const AnswerJson& body) {
  const std::string_view text = heartbeat_outcome(body);
  return text == "timer_stopped" || text == "timer_discarded_too_short";
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

// A 2xx answer to a stop ends the timer, but a 2xx heartbeat may say that it is still running, so
// there the outcome decides. A stop answered with 500 and no timer-changed code keeps the timer,
// which leaves the session armed for another attempt.
bool runtime_response_clears_timer(std::string_view kind, long status, const AnswerJson& body) {
  const bool changed = is_timer_changed(body);
  if (kind == "heartbeat") return changed || heartbeat_outcome_ends_timer(body);
  return (status >= 200 && status <= 299) || changed;
}

bool runtime_response_is_routine(std::string_view kind, long status, const AnswerJson& body) {
  // An answer that ended the timer is never routine, whatever its outcome says: the host has
  // just forgotten the timer, and only the page can make it guard the right one again.
  return kind == "heartbeat" && status >= 200 && status <= 299 &&
         heartbeat_outcome(body) == "running" &&
         !runtime_response_clears_timer(kind, status, body);
}

void post_runtime_command(Shell& app, SharedSession& session, HttpClient& client,
                          const CommandContext& context, std::string_view kind,
                          std::string_view path, const nlohmann::json& body) {
  const std::string url = context.api_base_url + std::string(path);
  const ServiceOutcome outcome = post_service_json(
      client, url, service_request_headers(context.access_token, context.device_id), body);
  // Forget the timer before the page hears that it ended.
  if (runtime_response_clears_timer(kind, outcome.status, outcome.body)) {
    // The page may have configured another timer while the request was under way; comparing the id
    // keeps that newer one.
    clear_timer_if_current(session, context.timer_id);
  }
  if (runtime_response_is_routine(kind, outcome.status, outcome.body) &&
      app.window_hidden(kMainWindow)) {
    return;
  }
  // The page reads the event's keys in this order.
  nlohmann::ordered_json event;
  event["kind"] = kind;
  event["status"] = outcome.status;
  event["body"] = outcome.body;
  (void)app.emit(kRuntimeEvent, event);
}

nlohmann::json stop_body(const CommandContext& context, std::string_view reason,
                         std::optional<std::uint64_t> idle_seconds, std::string operation_id) {
  nlohmann::json body = {
      {"timerId", context.timer_id},
      {"operationId", std::move(operation_id)},
      {"reason", reason},
      {"projectId", optional_text(context.project_id)},
      {"description", optional_text(context.description)},
  };
  if (idle_seconds) body["idleSeconds"] = std::min(*idle_seconds, kMaxIdleSeconds);
  return body;
}

void stop_active(Shell& app, SharedSession& session, HttpClient& client, std::string_view reason,
                 std::optional<std::uint64_t> idle_seconds) {
  // Without an armed session, or with an unusable lock, nothing is posted and no event is emitted.
  const auto context = command_context(session);
  if (!context) return;
  const auto body = stop_body(*context, reason, idle_seconds, random_uuid_v4());
  // The reasons "user" and "exit" both reach the page as shell-stop; only the request's body tells
  // them apart.
  const std::string_view kind = reason == "idle" ? "idle-stop" : "shell-stop";
  post_runtime_command(app, session, client, *context, kind, kStopPath, body);
}

void heartbeat(Shell& app, SharedSession& session, HttpClient& client,
               const CommandContext& context) {
  post_runtime_command(app, session, client, context, "heartbeat", kHeartbeatPath,
                       nlohmann::json{{"timerId", context.timer_id}});
}

std::unique_ptr<HttpClient> task_http_client(std::chrono::milliseconds timeout) {
  auto client = make_http_client(timeout);
  if (!client) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(kHttpClientFailure.size()),
                 kHttpClientFailure.data());
    return nullptr;
  }
  return std::move(*client);
}

void run_tray_stop(Shell& app, SharedSession& session, std::chrono::milliseconds timeout) {
  auto client = task_http_client(timeout);
  if (!client) return;
  stop_active(app, session, *client, "user", std::nullopt);
}

void run_quit_stop(Shell& app, RuntimeState& state, std::chrono::milliseconds timeout) {
  auto client = task_http_client(timeout);
  // Without a client the application stays open; the next exit request passes at once. The
  // exit that stop_on_quit asks for is the app's own, which passes whatever the flag says.
  if (client) stop_on_quit(app, *state.runtime_session, *client);
  state.quit_stop_over = true;
}

void stop_on_quit(Shell& app, SharedSession& session, HttpClient& client) {
  // This returns only after the post is over, so the exit cannot overtake the stop; with no armed
  // timer it returns at once and the exit follows.
  stop_active(app, session, client, "exit", std::nullopt);
  app.request_exit(0);
}

void spawn_tray_stop(Shell& app, std::shared_ptr<SharedSession> session) {
  // The task shares ownership of the session but only refers to the app, which must outlive it.
  app.spawn([&app, session = std::move(session)] { run_tray_stop(app, *session); });
}

void spawn_quit_stop(Shell& app, RuntimeState& state) {
  // The task holds its share of the session, as every runtime task does, besides the state.
  app.spawn([&app, &state, session = state.runtime_session] { run_quit_stop(app, state); });
}

bool begin_quit(Shell& app, RuntimeState& state, ExitOrigin origin) {
  // The exchange sets the flag and gives its old value in one step, so only one caller spawns the
  // stop, even with requests from several threads. A second application request then gets false
  // and passes, while a system request gets true until quit_stop_over is set.
  if (!state.quit_in_progress.exchange(true)) {
    spawn_quit_stop(app, state);
    return true;
  }
  return origin == ExitOrigin::system && !state.quit_stop_over;
}

}  // namespace hourglade
