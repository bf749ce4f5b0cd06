// The exit path: every exit request (the tray's quit, the desktop's Quit, a signal, the
// session's end) reaches the run-event callback, which may hold it back while the stop on quit
// runs. Beside that stop, from the first request on, the page's last calls are taken in and the
// host commands already called get their own short bound (quit_drain.h); the loop ends once
// both are over.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "shell/gtk/shell_impl.h"

namespace hourglade::gtk {

namespace {

// Runs fn on the event loop once the delay has passed, unless the shell is gone by then.
void call_after(std::chrono::milliseconds delay, std::weak_ptr<void> alive,
                std::function<void()> fn) {
  auto* boxed = new std::function<void()>([alive = std::move(alive), fn = std::move(fn)] {
    if (alive.lock()) fn();
  });
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

void GtkShell::Impl::exit_request(int status, ExitOrigin origin) {
  if (quit.begin(std::chrono::steady_clock::now())) begin_commands_bound();
  RunEvent event{
      .kind = RunEvent::Kind::exit_requested, .exit_status = status, .origin = origin};
  if (callbacks.on_run_event) callbacks.on_run_event(shell, event);
  if (event.exit_prevented) return;
  quit.exit_passed(status);
  exit_when_ready();
}

// The first exit request: the host commands' bound starts beside the stop on quit. The page's
// calls sent before the request are taken in (they may still be on their way from the web
// process); once they are, the page can call no more host commands.
void GtkShell::Impl::begin_commands_bound() {
  take_page_calls([this] {
    quit.page_calls_taken();
    host_commands.close();
    exit_when_ready();
  });
  call_after(kQuitCommandsBound, alive, [this] { exit_when_ready(); });
}

void GtkShell::Impl::exit_when_ready() {
  if (quit.next(std::chrono::steady_clock::now()) == QuitDrain::Next::drain_and_exit) {
    exit_now(quit.exit_status());
  }
}

void GtkShell::Impl::exit_now(int status) {
  if (!loop_running) return;
  // The commands already called finish first (a sign-in's token being saved would otherwise
  // be lost), within what is left of their bound. Until the loop is marked as ended, an exit
  // request made meanwhile waits on the loop instead of ending the process.
  (void)host_commands.drain(quit.commands_deadline());
  loop_running = false;
  exit_status = status;
  RunEvent event{.kind = RunEvent::Kind::exit, .exit_status = status};
  if (callbacks.on_run_event) callbacks.on_run_event(shell, event);
  if (logout_inhibit != 0) gtk_application_uninhibit(app, std::exchange(logout_inhibit, 0));
  g_application_release(G_APPLICATION(app));
  g_application_quit(G_APPLICATION(app));
}

// The session is about to end (a logout or a shutdown). The session manager waits for its
// clients' inhibitors before it ends the session, so the logout is held back while the stop
// on quit runs; otherwise the session's end would take the process down with the stop still
// on its way.
void GtkShell::Impl::on_session_end(gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (self->logout_inhibit == 0 && self->loop_running) {
    self->logout_inhibit = gtk_application_inhibit(
        self->app, self->window, GTK_APPLICATION_INHIBIT_LOGOUT, "Stopping the running timer");
  }
  self->exit_request(0, ExitOrigin::system);
}

// The session manager may end the session without waiting for the inhibitor (the user logs
// out anyway, or the logout is forced) or stop the client: GTK then quits the application's
// loop at once, with the stop on quit perhaps still on its way. The application shuts down
// before its windows go: that is one more exit request of the system, and the loop runs on
// here until the exit path ends it, as it would have ended the loop itself.
void GtkShell::Impl::on_shutdown(GApplication*, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  if (!self->setup_done || !self->loop_running) return;
  self->exit_request(0, ExitOrigin::system);
  while (self->loop_running) g_main_context_iteration(nullptr, TRUE);
}

gboolean GtkShell::Impl::on_exit_signal(gpointer data) {
  static_cast<Impl*>(data)->exit_request(0, ExitOrigin::system);
  return G_SOURCE_CONTINUE;
}

std::vector<guint> GtkShell::Impl::connect_exit_requests() {
  // The end of the desktop session is one more exit request.
  g_object_set(app, "register-session", TRUE, nullptr);
  g_signal_connect_swapped(app, "query-end", G_CALLBACK(on_session_end), this);
  g_signal_connect(app, "shutdown", G_CALLBACK(on_shutdown), this);
  // SIGHUP too: logind sends it right after SIGTERM when it ends a session, and by default it
  // would end the process before the stop on quit is out. Each signal is an exit request of the
  // system: the run-event callback holds back every one that comes while that stop is out.
  std::vector<guint> signal_sources;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    signal_sources.push_back(g_unix_signal_add(signal, on_exit_signal, this));
  }
  return signal_sources;
}

void GtkShell::request_exit(int status) {
  if (!impl_->loop_running) {
    // Nothing can take the request any more: end the process now.
    std::fflush(nullptr);
    std::_Exit(status);
  }
  post([impl = impl_.get(), status] { impl->exit_request(status, ExitOrigin::application); });
}

}  // namespace hourglade::gtk
