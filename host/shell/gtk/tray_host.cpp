/*
 * Follows the owner of the watcher's bus name through D-Bus calls whose answers arrive later as
 * callbacks. A new owner leads to a registration, and its success to a question about hosts; host
 * signals then set the flag or repeat the question. The calls carry raw pointers to the link and
 * share one cancellable, replaced when the owner changes. Callbacks therefore look for the
 * cancelled error before they touch the link.
 */
#include "shell/gtk/tray_host.h"

#include <utility>

namespace hourglade::gtk {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// A question about the host, with what an unanswered one means.
struct HostQuestion {
  TrayWatcherLink* link;
  bool host_if_unanswered;
};

bool cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

}  // namespace

TrayWatcherLink::TrayWatcherLink(GDBusConnection* bus, std::string item_path, Handlers handlers)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      item_path_(std::move(item_path)),
      handlers_(std::move(handlers)),
      cancellable_(g_cancellable_new()) {
  // Both signals: the watcher's interface name is also its bus name.
  host_signal_ = g_dbus_connection_signal_subscribe(
      bus_, kWatcherName, kWatcherName, nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      on_host_signal, this, nullptr);
  // The watch also reports the state it finds at the start: with no watcher running,
  // on_watcher_vanished is called, so unregistered fires without any appearance before it.
  watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                             on_watcher_appeared, on_watcher_vanished, this,
                                             nullptr);
}

TrayWatcherLink::~TrayWatcherLink() {
  // Cancelled calls still run their callbacks, after the link is gone; the cancelled error is what
  // keeps those from using the dangling pointer.
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  g_bus_unwatch_name(watch_id_);
  g_dbus_connection_signal_unsubscribe(bus_, host_signal_);
  g_object_unref(bus_);
}

void TrayWatcherLink::forget_watcher() {
  g_cancellable_cancel(cancellable_);
  g_object_unref(cancellable_);
  // A cancellable stays cancelled, so reusing the old one would make every later call fail at
  // once.
  cancellable_ = g_cancellable_new();
  registered_ = false;
  has_host_ = false;
}

void TrayWatcherLink::on_watcher_appeared(GDBusConnection* connection, const gchar*,
                                          const gchar* owner, gpointer data) {
  auto* self = static_cast<TrayWatcherLink*>(data);
  // A new owner without the old one's vanishing first: what was asked of the old one is moot.
  self->forget_watcher();
  // Sent to the owner's unique name, so a registration meant for this watcher cannot reach a
  // successor that takes the name meanwhile.
  g_dbus_connection_call(connection, owner, kWatcherPath, kWatcherName,
                         "RegisterStatusNotifierItem",
                         g_variant_new("(s)", self->item_path_.c_str()), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, -1, self->cancellable_, on_registered, self);
}

void TrayWatcherLink::on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    const bool was_cancelled = cancelled(error);
    g_error_free(error);
    if (!was_cancelled) {
      auto* self = static_cast<TrayWatcherLink*>(data);
      if (self->handlers_.unregistered) self->handlers_.unregistered();
    }
    return;
  }
  g_variant_unref(reply);
  auto* self = static_cast<TrayWatcherLink*>(data);
  // Set before the handler runs, so that registered() already answers true inside it. The handler
  // must not destroy the link, which is used again afterwards.
  self->registered_ = true;
  if (self->handlers_.registered) self->handlers_.registered();
  self->ask_for_host(/*host_if_unanswered=*/true);
}

void TrayWatcherLink::on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<TrayWatcherLink*>(data);
  self->forget_watcher();
  if (self->handlers_.unregistered) self->handlers_.unregistered();
}

void TrayWatcherLink::on_host_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                     const gchar* signal, GVariant*, gpointer data) {
  auto* self = static_cast<TrayWatcherLink*>(data);
  if (g_strcmp0(signal, "StatusNotifierHostRegistered") == 0) {
    // This can come before the registration is answered; has_host() stays false until registered_
    // is set too.
    self->has_host_ = true;
  } else if (g_strcmp0(signal, "StatusNotifierHostUnregistered") == 0) {
    // The watcher may hold other hosts still: its property says.
    if (self->registered_) self->ask_for_host(/*host_if_unanswered=*/false);
  }
}

void TrayWatcherLink::ask_for_host(bool host_if_unanswered) {
  // The (v) type turns a reply of any other shape into an error, which on_host_answer treats as
  // unanswered.
  g_dbus_connection_call(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties",
                         "Get",
                         g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, cancellable_,
                         on_host_answer, new HostQuestion{this, host_if_unanswered});
}

void TrayWatcherLink::on_host_answer(GObject* source, GAsyncResult* result, gpointer data) {
  // Each call has its own heap copy; taking it over first frees it on every path, cancellation
  // included.
  const HostQuestion question = *static_cast<HostQuestion*>(data);
  delete static_cast<HostQuestion*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply == nullptr) {
    const bool was_cancelled = cancelled(error);
    g_error_free(error);
    // An error reply to the question asked after registration gives true, to one asked after a
    // host left false.
    if (!was_cancelled) question.link->has_host_ = question.host_if_unanswered;
    return;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool known = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN);
  question.link->has_host_ = known ? g_variant_get_boolean(value) : question.host_if_unanswered;
  g_variant_unref(value);
  g_variant_unref(reply);
}

}  // namespace hourglade::gtk
