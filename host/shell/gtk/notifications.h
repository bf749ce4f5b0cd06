// The page's desktop notifications, delivered through the application.
//
// The page uses the web's Notification API; WebKit hands each notification to the host, which
// sends it as the application's GNotification, so the desktop shows it with the app's name and
// icon (through the portal, GNOME's org.gtk.Notifications or org.freedesktop.Notifications,
// as GLib finds them) and it outlives the window being hidden. Only the app's own origin may
// notify: its permission is granted up front and every other origin's request is refused.
// A notification that comes while the user can see the window is not sent. One notification
// id for all: a newer notification replaces the older one, and showing the
// window withdraws it (a freedesktop server is also told to close what it still shows of the
// app's, a clicked notification included, which GLib no longer tracks). Activating it runs the application action "app.show", which brings the
// window forward. The desktop's activation token for that comes with the action's platform data
// from the portal and GNOME's service, as a second launch's does (activation.h); a
// freedesktop server sends it as its ActivationToken signal just before the click, which
// GLib's backend leaves out, so it is caught here for the app's own notifications only.
//
// Where no notification service answers, GLib reports it once and nothing fails.
//
// Thread-safety: event-loop thread only.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace hourglade::gtk {

// The id every notification of the page is sent and withdrawn under.
inline constexpr const char* kPageNotificationId = "timer-runtime";

struct PageNotifications {
  GApplication* application;  // sends and withdraws; the notification's default action is its
  std::string app_origin;     // the only origin that may notify
  std::string icon_name;      // the app's icon in the icon theme
  // Called with a freedesktop server's activation token for a click on the app's notification,
  // just before the click's action runs.
  std::function<void(std::string)> on_activation_token;
};

// Connects the web context and the web view: the app's origin's permission, and delivery of
// the page's notifications. Call before the view loads its first page, since each web process
// learns its permissions when it starts. The connections live as long as the view.
void deliver_page_notifications(const PageNotifications& settings, WebKitWebContext* context,
                                WebKitWebView* view);

// Withdraws the page's notification whenever the view's window is shown or restored, and sends
// none while the user can see the window.
void withdraw_page_notification_when_shown(WebKitWebView* view, GtkWindow* window);

}  // namespace hourglade::gtk
