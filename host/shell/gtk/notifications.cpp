#include "shell/gtk/notifications.h"

#include <gio/gio.h>

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace hourglade::gtk {

namespace {

constexpr const char* kDeliveryKey = "hourglade-page-notifications";
constexpr const char* kShowAction = "app.show";
constexpr const char* kServerInterface = "org.freedesktop.Notifications";
constexpr const char* kServerName = "org.freedesktop.Notifications";
constexpr const char* kServerPath = "/org/freedesktop/Notifications";

// The ids a freedesktop server gave the app's notifications, read off the replies to the
// app's Notify calls (made by GLib on the application's connection). The connection's filter
// sees the messages on its worker thread, hence the lock.
struct ServerIds {
  std::mutex mutex;
  std::set<guint32> notify_calls;  // serials of Notify calls not answered yet
  std::set<guint32> ids;

  bool holds(guint32 id) {
    std::lock_guard lock(mutex);
    return ids.contains(id);
  }
  // The ids of the app's notifications the server may still show; none are kept after.
  std::set<guint32> take() {
    std::lock_guard lock(mutex);
    return std::exchange(ids, {});
  }
  void closed(guint32 id) {
    std::lock_guard lock(mutex);
    ids.erase(id);
  }

  void see(GDBusMessage* message, bool incoming) {
    const GDBusMessageType type = g_dbus_message_get_message_type(message);
    std::lock_guard lock(mutex);
    if (!incoming) {
      if (type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
          g_strcmp0(g_dbus_message_get_interface(message), kServerInterface) == 0 &&
          g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0) {
        notify_calls.insert(g_dbus_message_get_serial(message));
      }
      return;
    }
    if (type != G_DBUS_MESSAGE_TYPE_METHOD_RETURN && type != G_DBUS_MESSAGE_TYPE_ERROR) return;
    if (notify_calls.erase(g_dbus_message_get_reply_serial(message)) == 0) return;
    GVariant* body = g_dbus_message_get_body(message);
    if (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN && body != nullptr &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(u)"))) {
      guint32 id = 0;
      g_variant_get(body, "(u)", &id);
      ids.insert(id);
    }
  }
};

// What the web view keeps: the settings, and the watch on the server's ActivationToken.
struct Delivery {
  PageNotifications settings;
  GtkWindow* window = nullptr;     // the view's window, once it has one
  GDBusConnection* bus = nullptr;  // the application's; null when it has none
  guint filter = 0;
  guint subscription = 0;
  guint closed_subscription = 0;
  std::shared_ptr<ServerIds> server_ids = std::make_shared<ServerIds>();

  ~Delivery() {
    if (bus == nullptr) return;
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_dbus_connection_signal_unsubscribe(bus, closed_subscription);
    g_dbus_connection_remove_filter(bus, filter);  // the filter's own reference goes later
    g_object_unref(bus);
  }
};

// Every handler gets the web view, which keeps the delivery; its handlers on the context and
// the window go when it does.
Delivery& delivery_of(gpointer view) {
  return *static_cast<Delivery*>(g_object_get_data(G_OBJECT(view), kDeliveryKey));
}

// Each web process learns at its start which origins may notify: the app's own only.
void grant_app_origin(WebKitWebContext* context, gpointer view) {
  WebKitSecurityOrigin* origin =
      webkit_security_origin_new_for_uri(delivery_of(view).settings.app_origin.c_str());
  GList* allowed = g_list_append(nullptr, origin);
  webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

// Whether two URIs are of one origin, as WebKit reads them.
bool same_origin(const char* uri, const std::string& origin) {
  if (uri == nullptr) return false;
  WebKitSecurityOrigin* a = webkit_security_origin_new_for_uri(uri);
  WebKitSecurityOrigin* b = webkit_security_origin_new_for_uri(origin.c_str());
  const bool same = g_strcmp0(webkit_security_origin_get_protocol(a),
                              webkit_security_origin_get_protocol(b)) == 0 &&
                    g_strcmp0(webkit_security_origin_get_host(a),
                              webkit_security_origin_get_host(b)) == 0 &&
                    webkit_security_origin_get_port(a) == webkit_security_origin_get_port(b);
  webkit_security_origin_unref(a);
  webkit_security_origin_unref(b);
  return same;
}

// The app's origin holds its grant from the start; should it ask all the same, it is told yes.
// Any other document is refused (the page's policy lets no other origin into a frame).
gboolean on_permission_request(WebKitWebView* web_view, WebKitPermissionRequest* request,
                               gpointer view) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
  if (same_origin(webkit_web_view_get_uri(web_view), delivery_of(view).settings.app_origin)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Whether the user can see the window now: mapped, not minimised and, on X11, on the workspace
// shown (the page cannot tell the last: WebKit reports a window on another workspace as
// visible). Wayland tells a client nothing of workspaces; there a window that is not the
// active one counts as out of sight.
bool on_screen(GtkWindow* window) {
  if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window))) return false;
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr || (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    return false;
  }
#ifdef GDK_WINDOWING_X11
  if (GDK_IS_X11_WINDOW(surface)) {
    constexpr guint32 kAllWorkspaces = 0xFFFFFFFF;
    const guint32 workspace = gdk_x11_window_get_desktop(surface);
    return workspace == kAllWorkspaces ||
           workspace == gdk_x11_screen_get_current_desktop(gdk_window_get_screen(surface));
  }
#endif
  return gtk_window_is_active(window) != FALSE;
}

// WebKit asks only for origins with the grant, so the notification is the app's own. The page
// sends it when it reads the window as out of sight or out of focus; one the user can see
// after all is not sent.
gboolean on_show_notification(WebKitWebView*, WebKitNotification* notification, gpointer view) {
  const Delivery& delivery = delivery_of(view);
  if (on_screen(delivery.window)) {
    webkit_notification_close(notification);
    return TRUE;
  }
  const PageNotifications& settings = delivery.settings;
  GNotification* sent = g_notification_new(webkit_notification_get_title(notification));
  if (const char* body = webkit_notification_get_body(notification); body != nullptr) {
    g_notification_set_body(sent, body);
  }
  GIcon* icon = g_themed_icon_new(settings.icon_name.c_str());
  g_notification_set_icon(sent, icon);
  g_object_unref(icon);
  g_notification_set_default_action(sent, kShowAction);
  g_application_send_notification(settings.application, kPageNotificationId, sent);
  g_object_unref(sent);
  // Handed over: WebKit need not keep it (the page sees it closed).
  webkit_notification_close(notification);
  return TRUE;
}

// Withdraws the app's notification. GLib forgets a freedesktop notification once the user has
// clicked it, so its withdrawal then tells the server nothing, and a server that leaves a
// clicked notification on screen (LXQt's) would keep it there after the window is back: the
// server is told to close every notification of the app it has not reported closed.
void withdraw(gpointer view) {
  Delivery& delivery = delivery_of(view);
  g_application_withdraw_notification(delivery.settings.application, kPageNotificationId);
  if (delivery.bus == nullptr) return;
  for (guint32 id : delivery.server_ids->take()) {
    g_dbus_connection_call(delivery.bus, kServerName, kServerPath, kServerInterface,
                           "CloseNotification", g_variant_new("(u)", id), nullptr,
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
  }
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer view) {
  withdraw(view);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer view) {
  const bool restored = (event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0 &&
                        (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) == 0;
  if (restored) withdraw(view);
  return FALSE;
}

GDBusMessage* watch_notify_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                 gpointer data) {
  (*static_cast<std::shared_ptr<ServerIds>*>(data))->see(message, incoming != FALSE);
  return message;
}

void on_server_token(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
  auto* delivery = static_cast<Delivery*>(data);
  guint32 id = 0;
  const gchar* token = nullptr;
  g_variant_get(parameters, "(u&s)", &id, &token);
  if (*token != '\0' && delivery->server_ids->holds(id) &&
      delivery->settings.on_activation_token) {
    delivery->settings.on_activation_token(token);
  }
}

void on_server_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* parameters, gpointer data) {
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
  guint32 id = 0;
  g_variant_get(parameters, "(uu)", &id, nullptr);
  static_cast<Delivery*>(data)->server_ids->closed(id);
}

// The server sends the token before the click's ActionInvoked, on the same connection, so it
// is handed on before GLib runs the click's action.
void watch_server_tokens(Delivery& delivery) {
  GDBusConnection* bus = g_application_get_dbus_connection(delivery.settings.application);
  if (bus == nullptr) return;
  delivery.bus = G_DBUS_CONNECTION(g_object_ref(bus));
  delivery.filter = g_dbus_connection_add_filter(
      bus, watch_notify_calls, new std::shared_ptr<ServerIds>(delivery.server_ids),
      [](gpointer data) { delete static_cast<std::shared_ptr<ServerIds>*>(data); });
  delivery.subscription = g_dbus_connection_signal_subscribe(
      bus, kServerName, kServerInterface, "ActivationToken", kServerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_server_token, &delivery, nullptr);
  delivery.closed_subscription = g_dbus_connection_signal_subscribe(
      bus, kServerName, kServerInterface, "NotificationClosed", kServerPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_server_closed, &delivery, nullptr);
}

}  // namespace

void deliver_page_notifications(const PageNotifications& settings, WebKitWebContext* context,
                                WebKitWebView* view) {
  auto* delivery = new Delivery{.settings = settings};
  g_object_set_data_full(G_OBJECT(view), kDeliveryKey, delivery,
                         [](gpointer data) { delete static_cast<Delivery*>(data); });
  watch_server_tokens(*delivery);
  grant_app_origin(context, view);  // for a web process already on its way
  g_signal_connect_object(context, "initialize-notification-permissions",
                          G_CALLBACK(grant_app_origin), view, G_CONNECT_DEFAULT);
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), view);
  g_signal_connect(view, "show-notification", G_CALLBACK(on_show_notification), view);
}

void withdraw_page_notification_when_shown(WebKitWebView* view, GtkWindow* window) {
  delivery_of(view).window = window;
  g_signal_connect_object(window, "map-event", G_CALLBACK(on_map), view, G_CONNECT_DEFAULT);
  g_signal_connect_object(window, "window-state-event", G_CALLBACK(on_window_state), view,
                          G_CONNECT_DEFAULT);
}

}  // namespace hourglade::gtk
