// Requests about the timer that reach the app from outside its window: the desktop's shortcut
// ("--action=toggle"), and the track reminder's own actions. The page owns the timer card and
// its drafts, so the host hands each request to the page as the event "timer-request"; where
// the page does not listen (still loading, or its process gone) it shows the window instead, so
// that the user sees why nothing started.
#pragma once

#include <string_view>

#include "shell/shell.h"

namespace hourglade {

inline constexpr std::string_view kTimerRequestEvent = "timer-request";

enum class TimerRequest {
  toggle,      // start with the card's drafts when none runs, else the user's own stop
  start,       // start with the card's drafts when none runs
  focus_work,  // show the window with the focus in the work field
};

std::string_view timer_request_name(TimerRequest request);

// Event-loop thread.
void request_timer_action(Shell& app, TimerRequest request);

}  // namespace hourglade
