// The track reminder in the app: the monitor's tick feeds it, and its one notification
// "No timer is running" goes out and is withdrawn here. The notification's click shows the
// window with the focus in the work field; its "Start timer" starts one with the card's drafts.
#pragma once

#include <functional>
#include <string_view>

#include "platform/idle.h"
#include "runtime/session.h"
#include "shell/shell.h"

namespace hourglade {

inline constexpr std::string_view kReminderNotificationId = "track-reminder";
inline constexpr std::string_view kStartTimerAction = "start-timer";
inline constexpr std::string_view kFocusWorkAction = "focus-work";

// The monitor's after-tick hook for this app. `at_login`: the process was started by the
// session's autostart, at `started` (the first minutes after it stay quiet).
std::function<void(IdleSource&, MonotonicClock::time_point)> track_reminder_hook(
    Shell& app, std::shared_ptr<SharedSession> session, bool at_login,
    MonotonicClock::time_point started);

}  // namespace hourglade
