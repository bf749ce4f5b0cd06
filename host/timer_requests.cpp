#include "timer_requests.h"

#include "tray.h"

namespace hourglade {

std::string_view timer_request_name(TimerRequest request) {
  switch (request) {
    case TimerRequest::toggle:
      return "toggle";
    case TimerRequest::start:
      return "start";
    case TimerRequest::focus_work:
      return "focus-work";
  }
  return "toggle";
}

void request_timer_action(Shell& app, TimerRequest request) {
  // Showing the work field needs the window whatever the page does with the request.
  if (request == TimerRequest::focus_work) show_main_window(app);
  if (!app.page_listens(kTimerRequestEvent) ||
      !app.emit(kTimerRequestEvent, nlohmann::ordered_json{{"action", timer_request_name(request)}})) {
    show_main_window(app);
  }
}

}  // namespace hourglade
