/*
 * Checks the page's configuration and keeps the session that the monitor and the command tasks
 * work from. A configuration is first parsed in full and then written under one lock, so readers
 * see the old one or the new one and no mixture. Readers copy what they need while holding the
 * lock and get none or false when it is unusable. Clearing a timer leaves the token, device and
 * origin in place.
 */
#include "runtime/session.h"

#include <limits>

namespace hourglade {

namespace {

using Json = nlohmann::json;

// An optional text key: absent or null is none; any other type than a string is invalid.
Status read_optional_text(const Json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return {};
  }
  if (!it->is_string()) return std::unexpected("`" + std::string(key) + "` must be a string or null");
  out = it->get<std::string>();
  return {};
}

// Null is refused here, since it is not a string, while an empty string passes.
Status read_required_text(const Json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end()) return std::unexpected("`" + std::string(key) + "` is missing");
  if (!it->is_string()) return std::unexpected("`" + std::string(key) + "` must be a string");
  out = it->get<std::string>();
  return {};
}

// startedAtMs must be written as a JSON integer within the signed 64-bit range. The JSON reader
// keeps a number written with a fraction or an exponent as a float, and a number beyond the
// signed range either as an unsigned value above the maximum or as a float.
Status read_started_at_ms(const Json& object, std::optional<std::int64_t>& out) {
  constexpr const char* key = "startedAtMs";
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return {};
  }
  const auto invalid = std::unexpected(
      "`" + std::string(key) + "` must be an integer in the signed 64-bit range or null");
  // is_number_integer is also true for unsigned values, so this test must come first:
  // 9223372036854775808, one above the signed maximum, is refused here, where the branch below
  // would convert it to a negative number. Negative integers fail this test and reach that branch.
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return invalid;
    }
    out = static_cast<std::int64_t>(value);
    return {};
  }
  if (it->is_number_integer()) {
    out = it->get<std::int64_t>();
    return {};
  }
  return invalid;
}

// Guards the dereferences in snapshot_command_context. It asks only whether the values are
// present, so an empty string counts, and project, description and start time may be missing.
bool is_armed(const RuntimeSession& s) {
  return s.access_token && s.timer_id && s.device_id && s.api_base_url;
}

// A new timer, or none, starts the monitor's bookkeeping afresh.
void reset_monitor_bookkeeping(RuntimeSession& s) {
  s.last_heartbeat_at.reset();
  s.idle_stop_attempted_at.reset();
  s.idle_stop_pending = false;
  s.away_since.reset();
}

void forget_timer(RuntimeSession& s) {
  // Without an id the session is no longer armed, so command_context gives none; timer_running
  // keeps what the page last said.
  s.timer_id.reset();
  s.started_at_ms.reset();
  reset_monitor_bookkeeping(s);
}

}  // namespace

std::optional<CommandContext> snapshot_command_context(const RuntimeSession& s) {
  if (!is_armed(s)) return std::nullopt;
  return CommandContext{*s.access_token, *s.timer_id,  *s.device_id,
                        *s.api_base_url, s.project_id, s.description};
}

Result<RuntimeConfig> parse_runtime_config(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(Error("`config` must be an object"));
  RuntimeConfig config;
  if (const auto it = value.find("timerRunning"); it != value.end()) {
    if (!it->is_boolean()) return std::unexpected(Error("`timerRunning` must be a boolean"));
    config.timer_running = it->get<bool>();
  }
  // The list is built before the loop starts, so all keys in it are read even after a failure; the
  // error returned is the first in this order, and the partly filled config is dropped.
  for (const Status& status : {
           read_optional_text(value, "accessToken", config.access_token),
           read_optional_text(value, "timerId", config.timer_id),
           read_required_text(value, "deviceId", config.device_id),
           read_required_text(value, "apiBaseUrl", config.api_base_url),
           read_optional_text(value, "projectId", config.project_id),
           read_optional_text(value, "description", config.description),
           read_started_at_ms(value, config.started_at_ms),
       }) {
    if (!status) return std::unexpected(status.error());
  }
  return config;
}

Status apply_runtime_config(SharedSession& session, const RuntimeConfig& config,
                            std::string canonical_origin) {
  const bool usable = session.with_lock([&](RuntimeSession& s) {
    // Compared before the id is overwritten below. A new token or description for the same timer
    // keeps the heartbeat and idle-stop times; two absent ids also count as the same.
    const bool same_timer = s.timer_id == config.timer_id;
    s.access_token = config.access_token;
    s.timer_id = config.timer_id;
    s.device_id = config.device_id;
    s.api_base_url = std::move(canonical_origin);
    s.project_id = config.project_id;
    s.description = config.description;
    s.started_at_ms = config.started_at_ms;
    s.timer_running = config.timer_running;
    if (!same_timer) reset_monitor_bookkeeping(s);
  });
  if (!usable) return std::unexpected(Error(kLockUnavailable));
  return {};
}

std::optional<CommandContext> command_context(SharedSession& session) {
  std::optional<CommandContext> context;
  session.with_lock([&](RuntimeSession& s) { context = snapshot_command_context(s); });
  return context;
}

TrackingState tracking_state(SharedSession& session) {
  TrackingState state;
  session.with_lock([&](RuntimeSession& s) {
    state.signed_in = s.access_token.has_value() && !s.access_token->empty();
    state.timer_running = s.timer_running || s.timer_id.has_value();
  });
  return state;
}

bool runtime_needs_idle_sample(SharedSession& session) {
  bool armed = false;
  session.with_lock([&](RuntimeSession& s) { armed = is_armed(s); });
  return armed;
}

void clear_timer_if_current(SharedSession& session, std::string_view timer_id) {
  session.with_lock([&](RuntimeSession& s) {
    // Test and clearing share one lock, so no new configuration can slip in between them.
    if (s.timer_id && *s.timer_id == timer_id) forget_timer(s);
  });
}

std::optional<std::int64_t> session_started_at_ms(SharedSession& session) {
  std::optional<std::int64_t> started;
  session.with_lock([&](RuntimeSession& s) { started = s.started_at_ms; });
  return started;
}

}  // namespace hourglade
