// The tray item's link to the StatusNotifierWatcher, and whether a host draws the item.
//
// Every time the watcher's name gets an owner the item registers its object path with it and
// asks IsStatusNotifierHostRegistered (a watcher may run without any panel drawing its items).
// A host arriving (StatusNotifierHostRegistered) counts at once. A host leaving
// (StatusNotifierHostUnregistered) makes the item ask again, since other hosts may remain;
// a watcher that cannot say then counts as having none. The watcher's name losing its owner
// ends both the registration and the host, and cancels every question still on the way to the
// watcher that left.
//
// Thread-safety: made, used and destroyed on the event-loop thread (the default main
// context); registered() and has_host() may be read from any thread.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>

namespace hourglade::gtk {

class TrayWatcherLink {
 public:
  struct Handlers {
    // The watcher took the item.
    std::function<void()> registered;
    // The item has no watcher: none took the registration, or the watcher left.
    std::function<void()> unregistered;
  };

  // Starts following the watcher's name on the connection (which the link keeps a reference
  // to); item_path is the item's object path on that connection.
  TrayWatcherLink(GDBusConnection* bus, std::string item_path, Handlers handlers);
  ~TrayWatcherLink();
  TrayWatcherLink(const TrayWatcherLink&) = delete;
  TrayWatcherLink& operator=(const TrayWatcherLink&) = delete;

  // Whether a watcher holds the item right now. Any thread.
  bool registered() const { return registered_; }
  // Whether the watcher that holds the item has a host that draws it. Any thread.
  bool has_host() const { return registered_ && has_host_; }

 private:
  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner,
                                  gpointer self);
  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer self);
  static void on_registered(GObject* source, GAsyncResult* result, gpointer self);
  static void on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar* signal, GVariant*, gpointer self);
  static void on_host_answer(GObject* source, GAsyncResult* result, gpointer question);

  // Asks the watcher whether a host is registered; an unanswered question counts as a host
  // when host_if_unanswered (a panel's own watcher that lacks the property), else as none.
  void ask_for_host(bool host_if_unanswered);
  // Cancels the questions to a watcher that has left; later ones get a fresh cancellable.
  void forget_watcher();

  GDBusConnection* bus_ = nullptr;
  std::string item_path_;
  Handlers handlers_;
  GCancellable* cancellable_ = nullptr;
  guint host_signal_ = 0;
  guint watch_id_ = 0;
  std::atomic<bool> registered_{false};
  std::atomic<bool> has_host_{false};
};

}  // namespace hourglade::gtk
