// A stand-in org.freedesktop.Notifications for tests, on its own connection to the session bus:
// it records what the app sends and closes, and can activate a notification as a click would.
// Its handlers run on the default main context, so a test reads it on the event loop.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "private_session_bus.h"

namespace hourglade::testing {

struct ReceivedNotification {
  std::uint32_t id = 0;          // the id this server gave it
  std::uint32_t replaces_id = 0;  // the id of the notification it replaces, 0 for none
  std::string app_name, app_icon, summary, body;
  std::vector<std::string> actions;  // key, label, key, label, …
  std::optional<std::string> desktop_entry;  // the "desktop-entry" hint
  std::optional<std::string> image_path;     // the "image-path" hint: an icon name or a file
};

class FakeNotifications {
 public:
  FakeNotifications() {
    connection_ = private_session_connection();
    node_ = g_dbus_node_info_new_for_xml(R"xml(
      <node><interface name="org.freedesktop.Notifications">
        <method name="GetCapabilities"><arg type="as" direction="out"/></method>
        <method name="Notify">
          <arg type="s" direction="in"/><arg type="u" direction="in"/>
          <arg type="s" direction="in"/><arg type="s" direction="in"/>
          <arg type="s" direction="in"/><arg type="as" direction="in"/>
          <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
          <arg type="u" direction="out"/>
        </method>
        <method name="CloseNotification"><arg type="u" direction="in"/></method>
        <method name="GetServerInformation">
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
          <arg type="s" direction="out"/><arg type="s" direction="out"/>
        </method>
        <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
        <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
        <signal name="ActivationToken"><arg type="u"/><arg type="s"/></signal>
      </interface></node>)xml",
                                         nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    object_id_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                   node_->interfaces[0], &vtable, this, nullptr,
                                                   nullptr);
    // Owned synchronously, so that the app's first notification finds it.
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned_ = result == 1;  // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
      g_variant_unref(reply);
    }
  }
  ~FakeNotifications() {
    g_dbus_connection_unregister_object(connection_, object_id_);
    g_dbus_node_info_unref(node_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  FakeNotifications(const FakeNotifications&) = delete;
  FakeNotifications& operator=(const FakeNotifications&) = delete;

  bool owned() const { return owned_; }
  const std::vector<ReceivedNotification>& received() const { return received_; }
  const std::vector<std::uint32_t>& closed() const { return closed_; }

  // What the server sends just before it reports a click: the activation token with which the
  // app may bring its window forward.
  void activation_token(std::uint32_t id, const std::string& token) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActivationToken",
                                  g_variant_new("(us)", id, token.c_str()), nullptr);
  }

  // What the server sends when the user clicks the notification (the "default" action) or
  // one of its buttons.
  void invoke(std::uint32_t id, const std::string& action) {
    g_dbus_connection_emit_signal(connection_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                      gpointer data) {
    auto* self = static_cast<FakeNotifications*>(data);
    const std::string name = method;
    if (name == "GetCapabilities") {
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else if (name == "CloseNotification") {
      guint32 id = 0;
      g_variant_get(parameters, "(u)", &id);
      self->closed_.push_back(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "Notify") {
      ReceivedNotification n;
      const gchar *app_name = nullptr, *app_icon = nullptr, *summary = nullptr, *body = nullptr;
      GVariant *actions = nullptr, *hints = nullptr;
      gint32 timeout = 0;
      g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &n.replaces_id, &app_icon,
                    &summary, &body, &actions, &hints, &timeout);
      n.app_name = app_name;
      n.app_icon = app_icon;
      n.summary = summary;
      n.body = body;
      GVariantIter iter;
      const gchar* action = nullptr;
      g_variant_iter_init(&iter, actions);
      while (g_variant_iter_next(&iter, "&s", &action)) n.actions.emplace_back(action);
      const gchar* entry = nullptr;
      if (g_variant_lookup(hints, "desktop-entry", "&s", &entry)) n.desktop_entry = entry;
      if (g_variant_lookup(hints, "image-path", "&s", &entry)) n.image_path = entry;
      g_variant_unref(actions);
      g_variant_unref(hints);
      n.id = n.replaces_id != 0 ? n.replaces_id : ++self->last_id_;
      self->received_.push_back(n);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                                 method);
    }
  }

  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint object_id_ = 0;
  bool owned_ = false;
  std::uint32_t last_id_ = 0;
  std::vector<ReceivedNotification> received_;
  std::vector<std::uint32_t> closed_;
};

}  // namespace hourglade::testing
