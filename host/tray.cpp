/*
 * Builds the tray icon and its menu, and turns their events into actions on the app.
 * tray_icon_spec wires callbacks that hold the app by reference, so the app must outlive the tray;
 * menu ids go through handle_tray_menu_event to the window, the timer, the switches or the exit.
 * The check marks mirror DailySwitches and are set again when the menu is shown and after a flip.
 * Updates to the title and the check marks do nothing while there is no tray.
 */
#include "tray.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>

#include "daily_switches.h"
#include "runtime/runtime_commands.h"
#include "runtime/session.h"
#include "timer_requests.h"
#include "track_reminder_notice.h"

namespace hourglade {

void show_main_window(Shell& app) {
  if (!app.has_window(kMainWindow)) return;
  // Each step is attempted even when the one before failed.
  (void)app.unminimize_window(kMainWindow);
  (void)app.show_window(kMainWindow);
  (void)app.focus_window(kMainWindow);
}

// Blocks its caller until the tray shows, a stop is requested or the wait runs out, and opens the
// window only in the last case.
void show_main_window_unless_tray_shows(Shell& app, std::stop_token stop,
                                        std::chrono::milliseconds wait) {
  constexpr auto kLook = std::chrono::milliseconds(250);
  // Local and guarding no data: the condition variable needs a lock to wait on.
  std::mutex mutex;
  std::condition_variable_any pause;
  std::unique_lock lock(mutex);
  const auto until = std::chrono::steady_clock::now() + wait;
  while (!stop.stop_requested()) {
    if (app.tray_shown(kTrayId)) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) break;
    // The predicate is always false, so only the timeout or a stop ends this pause. Taking the
    // shorter time keeps to the limit: a wait of 600 ms looks at about 0, 250, 500 and 600 ms.
    pause.wait_for(lock, stop, std::min<std::chrono::steady_clock::duration>(kLook, until - now),
                   [] { return false; });
  }
  // Looks once more, so that a tray or a stop arriving at the last moment still keeps the window
  // closed.
  if (!stop.stop_requested() && !app.tray_shown(kTrayId)) show_main_window(app);
}

// Gives hours and two-digit minutes after a leading space, or nothing when either time is missing.
std::optional<std::string> tray_title(std::optional<std::int64_t> started_at_ms,
                                      std::optional<std::int64_t> now_ms) {
  if (!started_at_ms || !now_ms) return std::nullopt;
  // A start at or after now counts as zero. Otherwise the difference fits in 64 unsigned bits,
  // and unsigned subtraction gives it without signed overflow for any two signed values.
  const std::uint64_t elapsed =
      *now_ms <= *started_at_ms
          ? 0
          : static_cast<std::uint64_t>(*now_ms) - static_cast<std::uint64_t>(*started_at_ms);
  // Hours aren't wrapped into days, and seconds are cut off: 3,900,000 ms is 1 hour and 65 % 60 =
  // 5 minutes, giving " 1:05".
  const std::uint64_t hours = elapsed / 3'600'000;
  const std::uint64_t minutes = (elapsed / 60'000) % 60;
  return " " + std::to_string(hours) + (minutes < 10 ? ":0" : ":") + std::to_string(minutes);
}

namespace {
std::optional<std::int64_t> system_now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 counts as unknown, so tray_title returns no title.
  if (since_epoch.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}
}  // namespace

void update_tray_elapsed(Shell& app, std::optional<std::int64_t> started_at_ms) {
  if (!app.has_tray(kTrayId)) return;
  (void)app.set_tray_title(kTrayId, tray_title(started_at_ms, system_now_ms()));
}

TrayIconSpec tray_icon_spec(Shell& app) {
  TrayIconSpec spec;
  spec.id = std::string(kTrayId);
  const auto switches = app.state<DailySwitches>();
  const DailySettings settings = switches ? switches->read() : DailySettings{};
  // handle_tray_menu_event compares these ids, so a change here needs one there. The separators'
  // empty ids match none of its branches.
  spec.menu = {
      MenuItem{.id = "show", .text = "Open Hourglade"},
      MenuItem{.id = "stop", .text = "Stop timer"},
      MenuItem{.id = "", .text = "", .enabled = true, .separator = true},
      MenuItem{.id = std::string(kStartAtLoginSwitch), .text = "Start at login", .check = true,
               .checked = settings.start_at_login},
      MenuItem{.id = std::string(kRemindToTrackSwitch), .text = "Remind me to track",
               .check = true, .checked = settings.remind_to_track},
      MenuItem{.id = "", .text = "", .enabled = true, .separator = true},
      MenuItem{.id = "quit", .text = "Quit Hourglade"},
  };
  // The autostart entry may have changed in the desktop's own startup settings.
  spec.on_menu_shown = [&app] {
    if (const auto shown = app.state<DailySwitches>()) show_switches_in_tray(app, shown->read());
  };
  // No menu item carries these ids, yet handle_tray_menu_event answers them as timer requests.
  spec.actions = {"toggle", std::string(kStartTimerAction), std::string(kFocusWorkAction)};
  spec.png.assign(kTrayTemplatePng.begin(), kTrayTemplatePng.end());
  spec.template_image = true;
  spec.icon_name = std::string(kTrayIconName);
  spec.tooltip = "Hourglade";
  spec.menu_on_left_click = false;
  spec.on_menu_event = [&app](std::string_view item_id) { handle_tray_menu_event(app, item_id); };
  spec.on_click = [&app](const TrayClickEvent& event) { handle_tray_click(app, event); };
  return spec;
}

Status create_tray(Shell& app) { return app.create_tray(tray_icon_spec(app)); }

void handle_tray_menu_event(Shell& app, std::string_view item_id) {
  if (item_id == "show") {
    show_main_window(app);
  } else if (item_id == "stop") {
    // The task posts the stop and reports it to the page; the menu does not wait for it.
    if (const auto state = app.state<RuntimeState>()) spawn_tray_stop(app, state->runtime_session);
  } else if (item_id == kStartAtLoginSwitch || item_id == kRemindToTrackSwitch) {
    flip_switch(app, item_id);
  } else if (item_id == "toggle") {
    request_timer_action(app, TimerRequest::toggle);
  } else if (item_id == kStartTimerAction) {
    request_timer_action(app, TimerRequest::start);
  } else if (item_id == kFocusWorkAction) {
    request_timer_action(app, TimerRequest::focus_work);
  } else if (item_id == "quit") {
    // The exit request passes the run-event handler, which runs the stop on quit first.
    app.request_exit(0);
  }
}

void show_switches_in_tray(Shell& app, const DailySettings& settings) {
  if (!app.has_tray(kTrayId)) return;
  (void)app.set_tray_item_checked(kTrayId, kStartAtLoginSwitch, settings.start_at_login);
  (void)app.set_tray_item_checked(kTrayId, kRemindToTrackSwitch, settings.remind_to_track);
}

void flip_switch(Shell& app, std::string_view id) {
  const auto switches = app.state<DailySwitches>();
  if (!switches) return;
  const DailySettings before = switches->read();
  // Any id but the login switch reads the reminder's value, so callers must pass one of the two
  // switch ids. The new value comes from the stored settings, not from the check mark on screen.
  const bool on = id == kStartAtLoginSwitch ? before.start_at_login : before.remind_to_track;
  const auto after = switches->set(id, !on);
  // A switch whose file could not be written shows as it stays.
  show_switches_in_tray(app, after ? *after : before);
}

void handle_tray_click(Shell& app, const TrayClickEvent& event) {
  // Acts on the release alone, so the press and release of one click don't show the window twice.
  if (event.kind == TrayClickEvent::Kind::click && event.button == MouseButton::left &&
      event.state == ButtonState::up) {
    show_main_window(app);
  }
}

}  // namespace hourglade
