// The runtime session: the host's record of the timer this device guards, written whole by
// configure_runtime and read by the monitor and the stop tasks. One mutex guards it, held only
// to copy, compare or assign fields.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"

namespace hourglade {

using MonotonicClock = std::chrono::steady_clock;

inline constexpr std::string_view kLockUnavailable = "Timer runtime lock is unavailable";

// The configuration as the page sends it (the `config` argument of configure_runtime).
struct RuntimeConfig {
  std::optional<std::string> access_token;
  std::optional<std::string> timer_id;
  std::string device_id;
  std::string api_base_url;
  std::optional<std::string> project_id;
  std::optional<std::string> description;
  std::optional<std::int64_t> started_at_ms;
  // A timer runs for this user on any device (the page's own look at the service); missing in
  // a configuration that does not say counts as none.
  bool timer_running = false;
};

// Reads a RuntimeConfig from JSON. The error names the offending key and what was expected;
// the command layer wraps it in the shell's argument error.
Result<RuntimeConfig> parse_runtime_config(const nlohmann::json& value);

struct RuntimeSession {
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::string> access_token;
  std::optional<std::string> timer_id;
  std::optional<std::string> device_id;
  std::optional<std::string> api_base_url;
  std::optional<std::string> project_id;
  std::optional<std::string> description;
  std::optional<MonotonicClock::time_point> last_heartbeat_at;
  std::optional<MonotonicClock::time_point> idle_stop_attempted_at;
  bool idle_stop_pending = false;
  // The last input before a sleep that the monitor found long enough to stop the timer for: an
  // instant of the monitor's sleep-inclusive clock (the monotonic clock plus all time asleep).
  // Kept until the stop settles or the timer changes, so that the input of unlocking the screen
  // after the wake does not cancel that stop.
  std::optional<MonotonicClock::time_point> away_since;
  bool timer_running = false;  // on any device, as the page last said
};

// The session behind its mutex. A thread that fails abnormally while holding the lock makes it
// unusable for the rest of the process; every operation then reports or skips, never waits.
class SharedSession {
 public:
  // Runs fn(session) under the lock. Returns false (without running fn) when the lock is
  // unusable; an exception escaping fn marks it unusable and is rethrown.
  template <class Fn>
  bool with_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    if (unusable_) return false;
    try {
      fn(session_);
    } catch (...) {
      unusable_ = true;
      throw;
    }
    return true;
  }
  // For tests and the lock-failure path: marks the lock unusable.
  void mark_unusable() {
    std::lock_guard lock(mutex_);
    unusable_ = true;
  }

 private:
  std::mutex mutex_;
  bool unusable_ = false;
  RuntimeSession session_;
};

// The application's managed state.
struct RuntimeState {
  std::shared_ptr<SharedSession> runtime_session = std::make_shared<SharedSession>();
  std::atomic<bool> quit_in_progress{false};
  // Set by the stop on quit once it is over (answered, timed out, or never sent for want of a
  // client); until then the system's exit requests are held back (begin_quit).
  std::atomic<bool> quit_stop_over{false};
};

// A snapshot of what one runtime command needs, owned by the command.
struct CommandContext {
  std::string access_token;
  std::string timer_id;
  std::string device_id;
  std::string api_base_url;
  std::optional<std::string> project_id;
  std::optional<std::string> description;
};

// The context of an armed session, none when it is not armed; the caller holds the lock.
std::optional<CommandContext> snapshot_command_context(const RuntimeSession& session);

// Stores a validated configuration; canonical_origin replaces the page's apiBaseUrl text.
Status apply_runtime_config(SharedSession& session, const RuntimeConfig& config,
                            std::string canonical_origin);
std::optional<CommandContext> command_context(SharedSession& session);
bool runtime_needs_idle_sample(SharedSession& session);
void clear_timer_if_current(SharedSession& session, std::string_view timer_id);
// What the track reminder needs of the session: signed in, and whether any timer runs (the
// guarded one included). Both false when the session is unusable.
struct TrackingState {
  bool signed_in = false;
  bool timer_running = false;
};
TrackingState tracking_state(SharedSession& session);
// The guarded timer's start for the tray (none when the session is unusable).
std::optional<std::int64_t> session_started_at_ms(SharedSession& session);

}  // namespace hourglade
