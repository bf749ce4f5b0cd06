// What the program needs of the desktop shell, by role. The Linux backend lives in shell/gtk/;
// a macOS backend is a second implementation of the same interface.
//
// Thread-safety: unless a member says otherwise, every operation may be called from any
// thread. The backend carries window, tray and page work to the event-loop thread and returns
// without waiting for it.
#pragma once

#include <any>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace hourglade {

using Error = std::string;
template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// --- Tray -----------------------------------------------------------------------------------

// The tray menu's items are also the application's actions, by their ids (the desktop's own
// Quit, a launcher's desktop actions and shortcuts reach them where no tray is shown).
struct MenuItem {
  std::string id;       // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
  bool check = false;    // a check item (a switch), shown ticked while `checked`
  bool checked = false;
};

enum class MouseButton { left, right, middle };
enum class ButtonState { up, down };

struct TrayClickEvent {
  enum class Kind { click, double_click, enter, move, leave } kind = Kind::click;
  MouseButton button = MouseButton::left;
  ButtonState state = ButtonState::up;
};

struct TrayIconSpec {
  std::string id;
  std::vector<std::uint8_t> png;  // decoded by the backend; a bad PNG fails create_tray
  bool template_image = true;
  // A themed icon that panels draw in their own colour; where the icon theme lacks it the png
  // alone is the image.
  std::string icon_name;
  std::string tooltip;
  std::vector<MenuItem> menu;
  // Ids that on_menu_event also takes but the menu does not show: application actions only
  // (a launcher's desktop action, a shortcut bound to "--action=ID").
  std::vector<std::string> actions;
  bool menu_on_left_click = false;
  std::function<void(std::string_view item_id)> on_menu_event;  // event-loop thread
  std::function<void(const TrayClickEvent&)> on_click;            // event-loop thread
  // Just before the menu opens, where the panel says so (event-loop thread): check items that
  // show a state kept elsewhere read it again here.
  std::function<void()> on_menu_shown;
};

// --- Desktop notifications -------------------------------------------------------------------

// A notification of the app's own; its actions are application actions by id (as the tray
// menu's items are), so they reach the app also after the notification outlived a restart.
struct DesktopNotification {
  std::string id;  // a second one with the same id replaces the first
  std::string title;
  std::string body;
  std::string default_action;  // a click on the notification itself
  std::vector<std::pair<std::string, std::string>> buttons;  // text, action id
};

// --- Window and run events ------------------------------------------------------------------

struct WindowEvent {
  enum class Kind { close_requested, other } kind = Kind::other;
  bool close_prevented = false;
  void prevent_close() { close_prevented = true; }
};

// Where an exit request comes from: the application itself (its quit item or action, or the
// stop on quit asking to exit once it is over), or the system (SIGINT, SIGTERM, SIGHUP, the
// desktop session's end), which asks every process alike and often more than once in a row.
enum class ExitOrigin { application, system };

struct RunEvent {
  enum class Kind { ready, exit_requested, exit, other } kind = Kind::other;
  int exit_status = 0;
  ExitOrigin origin = ExitOrigin::application;  // of an exit request
  bool exit_prevented = false;
  void prevent_exit() { exit_prevented = true; }
};

// --- The application handle -----------------------------------------------------------------

// The label of the app's one window.
inline constexpr std::string_view kMainWindow = "main";

class Shell {
 public:
  virtual ~Shell() = default;

  // Windows, by label ("main" is the only one). Each fails when there is no such window.
  virtual bool has_window(std::string_view label) = 0;
  virtual Status unminimize_window(std::string_view label) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  // Iconifies the window: it stays in the desktop's task list, dock and window switcher.
  virtual Status minimize_window(std::string_view label) = 0;
  // Whether the window is hidden (closed to the tray, or not shown yet); false for no such
  // window. Readable from any thread.
  virtual bool window_hidden(std::string_view label) = 0;

  // Tray icons, by id. create_tray runs on the event-loop thread (setup); the rest from any.
  virtual Status create_tray(TrayIconSpec spec) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  virtual Status set_tray_title(std::string_view id, std::optional<std::string> title) = 0;
  // A line of its own in the tray icon's tooltip, below the running time (none clears it): a
  // standing fact about the guard that the user should be able to find, such as idle detection
  // being unavailable on this desktop. Fails for an unknown id.
  virtual Status set_tray_note(std::string_view id, std::optional<std::string> note) = 0;
  // Shows a notification of the app's own, or withdraws it (nothing happens for one not shown).
  virtual Status send_notification(const DesktopNotification& notification) = 0;
  virtual void withdraw_notification(std::string_view id) = 0;

  // Ticks or clears a check item of the tray menu. Fails for an unknown tray.
  virtual Status set_tray_item_checked(std::string_view id, std::string_view item_id,
                                       bool checked) = 0;
  // Whether a panel shows the tray icon right now. Where none does (a desktop without a tray
  // host), a hidden window could not be found again.
  virtual bool tray_shown(std::string_view id) = 0;

  // Emits a named event with a JSON payload to every listener of the page.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Whether the page shown now listens to the event (one still loading, or gone, does not).
  // Event-loop thread.
  virtual bool page_listens(std::string_view event) = 0;

  // Sends an exit request through the event loop (it reaches the run-event callback, which may
  // hold it back). If it cannot be delivered the process ends at once with the status.
  virtual void request_exit(int status) = 0;

  // Runs a task on the shared task executor; returns at once. The token asks the task to stop
  // when the shell is torn down; a long-lived task observes it, a short one may ignore it.
  virtual void spawn(std::function<void(std::stop_token)> task) = 0;
  void spawn(std::function<void()> task) {
    spawn([task = std::move(task)](std::stop_token) { task(); });
  }

  // Managed state: one object per type, put once, looked up by type for the life of the app.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    auto [it, inserted] = state_.emplace(std::type_index(typeid(T)), std::move(value));
    if (!inserted) {
      std::fprintf(stderr, "state for type %s is already managed\n", typeid(T).name());
      std::abort();
    }
  }
  template <class T>
  std::shared_ptr<T> state() {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> state_;
};

// An event's payload as the JSON text the page receives. Text that is not UTF-8 (a deep link
// from a command line can hold any bytes) becomes U+FFFD instead of failing the event loop.
inline std::string event_payload_text(const nlohmann::ordered_json& payload) {
  return payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The body of every spawned task's thread: whatever escapes the task ends that task alone,
// with one line on the standard error stream; the process goes on.
inline void run_task(const std::function<void(std::stop_token)>& task,
                     std::stop_token stop) noexcept {
  try {
    task(std::move(stop));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "task ended by an exception: %s\n", error.what());
  } catch (...) {
    std::fprintf(stderr, "task ended by an exception\n");
  }
}

// A host command's answer: the JSON result or a plain message. The dispatcher answers nullopt
// for a name that is not the host's; the shell then fails the call as an unknown command.
using CommandDispatcher =
    std::function<std::optional<Result<nlohmann::json>>(Shell& app, std::string_view command,
                                                        const nlohmann::json& args)>;

// The callbacks that start-up registers with the shell.
struct ShellCallbacks {
  std::function<void(Shell& app, const std::vector<std::string>& args, const std::string& cwd)>
      on_second_launch;
  std::function<Status(Shell& app)> setup;
  std::function<void(Shell& app, std::string_view window_label, WindowEvent& event)>
      on_window_event;
  std::function<void(Shell& app, RunEvent& event)> on_run_event;
  CommandDispatcher dispatcher;
  // Whether a command may wait on the system for long (a keyring asking for its password). Those
  // run one at a time, in call order, off the event loop; every other command completes on the
  // event loop inside its dispatch, so that it never waits behind them. Unset: every command
  // counts as one that may wait.
  std::function<bool(std::string_view command)> may_wait_on_system;
};

}  // namespace hourglade
