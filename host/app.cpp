#include "app.h"

#include <gdk/gdkwayland.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "commands.h"
#include "daily_switches.h"
#include "launch.h"
#include "platform/autostart_entry.h"
#include "runtime/monitor.h"
#include "runtime/runtime_commands.h"
#include "runtime/session.h"
#include "shell/gtk/gtk_shell.h"
#include "track_reminder_notice.h"
#include "tray.h"

namespace hourglade {

namespace {

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;
constexpr auto kSecondShowDelay = std::chrono::milliseconds(250);
// At login the panel may come up after the apps the session starts: this long for it to show
// the tray icon before the window is shown instead.
constexpr auto kTrayWaitAtLogin = std::chrono::seconds(15);

#if HOURGLADE_AUTOMATION
// Test builds only: the whole-app tests make the machine seem to have slept by writing a number
// of seconds to the file this variable names; the time asleep grows by that much at once, as it
// does over a real sleep.
MonotonicClock::duration injected_seconds(const char* variable) {
  const char* path = std::getenv(variable);
  if (path == nullptr || *path == '\0') return {};
  std::ifstream file(path);
  long long seconds = 0;
  if (!(file >> seconds) || seconds <= 0) return {};
  return std::chrono::seconds(seconds);
}
MonotonicClock::duration injected_time_asleep() {
  return injected_seconds("HOURGLADE_TEST_SLEEP_FILE");
}
// Test builds only: the monitor's clock runs ahead of the machine's by the seconds in the file
// this variable names, so that a whole-app test can let minutes of the user's activity pass in
// a few ticks.
MonotonicClock::duration injected_clock_ahead() {
  return injected_seconds("HOURGLADE_TEST_CLOCK_AHEAD_FILE");
}
#endif

// Builds the compiled-in configuration on a short-lived thread with an 8 MiB stack. Ends the
// process with status 101 when that fails; aborts when the thread cannot be made.
gtk::GtkShellOptions materialize_configuration() {
  struct Job {
    std::optional<gtk::GtkShellOptions> options;
    std::string failure;
  } job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kConfigThreadStack);
  pthread_t thread;
  const int created = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* target = static_cast<Job*>(data);
        try {
          target->options = gtk::build_shell_options();
        } catch (const std::exception& error) {
          target->failure = error.what();
        } catch (...) {
          target->failure = "unknown error";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (created != 0) {
    std::fprintf(stderr, "failed to spawn the configuration thread\n");
    std::abort();
  }
  pthread_join(thread, nullptr);
  if (!job.options) {
    std::fprintf(stderr, "failed to read the application configuration: %s\n",
                 job.failure.c_str());
    std::exit(101);
  }
  return std::move(*job.options);
}

// The process's own command line, as the shell's single-instance and deep-link intake need it.
std::vector<std::string> command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (args.empty()) args.emplace_back("hourglade");
  return args;
}

// GDK's own Wayland connection when the toolkit runs on Wayland (none on X11): the Wayland idle
// source shares it rather than opening a second one. It lives as long as the process.
wl_display* toolkit_wayland_display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_WAYLAND_DISPLAY(display)) return nullptr;
  return gdk_wayland_display_get_wl_display(display);
}

}  // namespace

int run() {
  gtk::GtkShellOptions options = materialize_configuration();
  const ShellCallbacks callbacks{
      .on_second_launch = handle_second_launch,
      .setup = setup_app,
      .on_window_event = handle_window_event,
      .on_run_event = handle_run_event,
      .dispatcher = dispatch_command,
      .may_wait_on_system = command_waits_on_keyring,
  };
  std::vector<std::string> args = command_line();
  LaunchOptions launch{.at_login = take_flag(args, kAtLoginFlag)};
  if (launch.at_login) options.config.window.visible = false;

  gtk::GtkShell shell(std::move(options), callbacks);
  shell.manage(std::make_shared<RuntimeState>());
  shell.manage(std::make_shared<LaunchOptions>(launch));
  shell.manage(std::make_shared<DailySwitches>(system_switch_paths()));

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int status = shell.run(static_cast<int>(args.size()), argv.data());
  // A task may still wait on the network (a tray stop, up to 10 s) or on a keyring prompt; the
  // exit must be prompt, so end here without waiting for them. (The shell has already given the
  // host commands the page called before the exit their short, bounded wait.)
  std::fflush(nullptr);
  std::_Exit(status);
}

void handle_second_launch(Shell& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(app);
}

Status setup_app(Shell& app) {
  if (auto created = create_tray(app); !created) return created;
  if (const auto started = app.state<LaunchOptions>(); started && started->at_login) {
    app.spawn([&app](std::stop_token stop) {
      show_main_window_unless_tray_shows(app, std::move(stop), kTrayWaitAtLogin);
    });
  } else {
    show_main_window(app);
    app.spawn([&app] {
      std::this_thread::sleep_for(kSecondShowDelay);
      show_main_window(app);
    });
  }
  MonitorOptions monitor;
#if HOURGLADE_AUTOMATION
  monitor.time_asleep = [] { return system_time_asleep() + injected_time_asleep(); };
  monitor.now = [] { return MonotonicClock::now() + injected_clock_ahead(); };
#endif
  monitor.show_running_time = [&app](std::optional<std::int64_t> started_at_ms) {
    update_tray_elapsed(app, started_at_ms);
  };
  const auto launch = app.state<LaunchOptions>();
  monitor.after_tick = track_reminder_hook(app, app.state<RuntimeState>()->runtime_session,
                                           launch && launch->at_login, MonotonicClock::now());
  spawn_monitor(app, app.state<RuntimeState>()->runtime_session,
                make_system_idle_source(toolkit_wayland_display()), std::move(monitor));
  return {};
}

void handle_window_event(Shell& app, std::string_view label, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::close_requested) return;
  event.prevent_close();
  // Hidden, the window comes back through the tray. Where no panel shows the tray the window
  // is minimised instead, so that the desktop's task list and switcher still lead to it (and to
  // its timer).
  if (app.tray_shown(kTrayId)) {
    (void)app.hide_window(label);
  } else {
    (void)app.minimize_window(label);
  }
}

void handle_run_event(Shell& app, RunEvent& event) {
  if (event.kind != RunEvent::Kind::exit_requested) return;
  // The first exit request is held back while the stop on quit runs; later ones pass, but for
  // the system's, which wait for that stop to be over.
  if (begin_quit(app, *app.state<RuntimeState>(), event.origin)) event.prevent_exit();
}

}  // namespace hourglade
