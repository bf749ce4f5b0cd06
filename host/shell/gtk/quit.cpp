// The exit path: every exit request (the tray's quit, the desktop's Quit, a signal, the
// session's end) reaches the run-event callback, which may hold it back; an exit that passes
// waits briefly for the host commands already called and ends the event loop.
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "shell/gtk/shell_impl.h"

namespace hourglade::gtk {

namespace {

// How long the exit waits at most for the host commands already called (a refresh token still
// on its way into the keyring), counted from the first exit request: the stop on quit runs in
// the same time, so the two waits overlap instead of adding up, and a keyring that never
// answers keeps the app from ending for no longer than this.
constexpr std::chrono::milliseconds kQuitCommandsBound{2'000};

}  // namespace

void GtkShell::Impl::exit_request(int status) {
  if (!quit_started) quit_started = std::chrono::steady_clock::now();
  RunEvent event{.kind = RunEvent::Kind::exit_requested, .exit_status = status};
  if (callbacks.on_run_event) callbacks.on_run_event(shell, event);
  if (event.exit_prevented) return;
  exit_now(status);
}

void GtkShell::Impl::exit_now(int status) {
  if (!loop_running) return;
  // The commands already called finish first (a sign-in's token being saved would otherwise
  // be lost); the page can call no more. Until the loop is marked as ended, an exit request
  // made meanwhile (the stop on quit's own) waits on the loop instead of ending the process.
  (void)host_commands.drain(quit_started.value_or(std::chrono::steady_clock::now()) +
                            kQuitCommandsBound);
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
  self->exit_request(0);
}

gboolean GtkShell::Impl::on_exit_signal(gpointer data) {
  static_cast<Impl*>(data)->exit_request(0);
  return G_SOURCE_CONTINUE;
}

std::vector<guint> GtkShell::Impl::connect_exit_requests() {
  // The end of the desktop session is one more exit request.
  g_object_set(app, "register-session", TRUE, nullptr);
  g_signal_connect_swapped(app, "query-end", G_CALLBACK(on_session_end), this);
  // SIGHUP too: logind sends it right after SIGTERM when it ends a session, and by default it
  // would end the process before the stop on quit is out.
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
  post([impl = impl_.get(), status] { impl->exit_request(status); });
}

}  // namespace hourglade::gtk
